import { describe, expect, it } from 'vitest';

import {
  getConnectionState,
  onConnectionState,
  onReconnected,
  WebSocketTransport,
  type ProbeResult,
  type SocketLike,
} from '../src/api/bridge';

// A socket that opens (or fails) when the test says so and answers every
// command with its name.
class FakeSocket implements SocketLike {
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  sent: string[] = [];
  send(text: string) {
    this.sent.push(text);
    const { id, cmd } = JSON.parse(text);
    queueMicrotask(() => this.onmessage?.({ data: JSON.stringify({ id, ok: true, value: cmd }) }));
  }
  close() {
    this.onclose?.({});
  }
}

// Attempts wait a macrotask, so attempts that go on after the connection
// counts as lost leave the test's own timers their turn.
function harness(opens: boolean[], probe: () => Promise<ProbeResult> = async () => 'unreachable') {
  const sockets: FakeSocket[] = [];
  const transport = new WebSocketTransport(
    () => {
      const s = new FakeSocket();
      sockets.push(s);
      const ok = opens.shift() ?? false;
      queueMicrotask(() => (ok ? s.onopen?.({}) : s.onclose?.({})));
      return s;
    },
    [0, 0, 0],
    () => new Promise((r) => setTimeout(r, 0)),
    probe,
  );
  return { transport, sockets };
}

const until = async (what: string, fn: () => boolean) => {
  for (let i = 0; i < 200 && !fn(); i++) await new Promise((r) => setTimeout(r, 5));
  if (!fn()) throw new Error(`timed out waiting for ${what}`);
};

describe('WebSocket transport', () => {
  it('reconnects after a drop, fails the calls in flight and tells who reloads', async () => {
    const states: string[] = [];
    const off = onConnectionState((s) => states.push(s));
    let reloaded = 0;
    const offR = onReconnected(() => reloaded++);
    const { transport, sockets } = harness([true, false, true]);
    expect(await transport.invoke('a', {})).toBe('a');

    // Drop with a call that never gets its answer.
    sockets[0].send = () => undefined;
    const lost = transport.invoke('b', {});
    await Promise.resolve();
    sockets[0].close();
    await expect(lost).rejects.toBe('The connection to the backend was lost');
    expect(await transport.invoke('c', {})).toBe('c');
    expect(states).toEqual(['reconnecting', 'connected']);
    expect(reloaded).toBe(1);
    off();
    offR();
  });

  it('gives up after the last attempt: calls fail at once and the state is lost', async () => {
    const opens = [true];
    const { transport, sockets } = harness(opens);
    await transport.invoke('a', {});
    sockets[0].close();
    await until('lost', () => getConnectionState() === 'lost');
    await expect(transport.invoke('b', {})).rejects.toBe('Connection to Ostrel lost');
    // The program is back later: the page is too, by itself.
    let reloaded = 0;
    const offR = onReconnected(() => reloaded++);
    opens.push(true);
    await until('connected', () => getConnectionState() === 'connected');
    expect(await transport.invoke('c', {})).toBe('c');
    expect(reloaded).toBe(1);
    offR();
  });

  it('a page opened while the program is away waits for it and then loads', async () => {
    const opens = [false, false];
    const { transport } = harness(opens);
    let reloaded = 0;
    const offR = onReconnected(() => reloaded++);
    await expect(transport.invoke('a', {})).rejects.toBe('Could not reach the backend');
    expect(getConnectionState()).toBe('reconnecting');
    opens.push(true);
    await until('connected', () => getConnectionState() === 'connected');
    expect(reloaded).toBe(1);
    expect(await transport.invoke('b', {})).toBe('b');
    offR();
  });

  // Last: the refused state is for the life of the page.
  it('a token the program refuses ends the attempts; every call fails with the refusal', async () => {
    const opens = [true, false];
    let probes = 0;
    const { transport, sockets } = harness(opens, async () => {
      probes++;
      return 'refused';
    });
    await transport.invoke('a', {});
    sockets[0].close();
    await until('refused', () => getConnectionState() === 'refused');
    const tried = sockets.length;
    await new Promise((r) => setTimeout(r, 20));
    expect(sockets.length).toBe(tried);
    expect(probes).toBe(1);
    await expect(transport.invoke('b', {})).rejects.toBe('Ostrel refused this page');
  });
});
