// Instances with a fresh identity for the page's tests, and whether the
// program under test offers a command.
import { Instance } from './instance.mjs';

// Starts an instance that dials nothing outside, with an unlocked identity
// named `name`; it is added to `instances` for stopAll. Answers { app, info }.
export async function person(instances, name, env = {}) {
  const app = new Instance({ name, env: { OSTREL_PUBLIC_RELAYS: '', ...env } });
  instances.push(app);
  await app.start();
  const info = await app.call('create_identity', { request: { displayName: name, passphrase: `pass phrase ${name}` } });
  return { app, info };
}

// Fails the test when the program does not know the command: a command
// that went missing is a fault, never a reason to skip.
export async function requireCommand(app, name) {
  const r = await app.command(name, {});
  if (r.status === 400 && r.value === `Command ${name} not found`) throw new Error(`the program has no command ${name}`);
}
