import { describe, expect, it } from 'vitest';

import { getConnectionState, onConnectionState, onReconnected, WebSocketTransport, type SocketLike } from '../src/api/bridge';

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

function harness(opens: boolean[]) {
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
    async () => undefined,
  );
  return { transport, sockets };
}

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
    const { transport, sockets } = harness([true]);
    await transport.invoke('a', {});
    sockets[0].close();
    await new Promise((r) => setTimeout(r, 10));
    expect(getConnectionState()).toBe('lost');
    await expect(transport.invoke('b', {})).rejects.toBe('Connection to Ostrel lost');
  });
});
