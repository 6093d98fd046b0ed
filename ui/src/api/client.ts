import { invoke, type Args } from './bridge';
import { noteFailure } from './lockWatch';

// Runs a command with the members that are not undefined: an argument the
// caller leaves out is left out of the request.
export function call<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  const sent: Args = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) sent[key] = value;
  }
  return invoke<T>(cmd, sent).catch((err: unknown) => {
    noteFailure(err);
    throw err;
  });
}
