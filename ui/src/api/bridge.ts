// The command bridge: one `invoke` for every backend command and one `listen`
// for backend events, whichever transport carries them. In the desktop window
// requests go through the web view's script message handler and events are
// pushed into the page; in a browser opened on the headless server's address
// both travel over one WebSocket, authenticated by the token the address
// carries in its fragment.

export type Args = Record<string, unknown>;
export type EventHandler<T = unknown> = (event: { event: string; payload: T }) => void;

interface Envelope {
  ok: boolean;
  value: unknown;
}

interface Transport {
  invoke(cmd: string, args: Args): Promise<unknown>;
}

interface WebKitHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebKitHandler | undefined> };
    __ostrelDispatch?: (event: string, payload: unknown) => void;
  }
}

import { tokenFromHash } from './token';

const TOKEN_KEY = 'ostrel-bridge-token';
const listeners = new Map<string, Map<number, EventHandler>>();

// The handlers subscribed to `event` are called with the payload.
export function dispatchEvent(event: string, payload: unknown): void {
  const handlers = listeners.get(event);
  if (!handlers) return;
  for (const handler of [...handlers.values()]) {
    try {
      handler({ event, payload });
    } catch (err) {
      console.error(`[bridge] handler of ${event} failed`, err);
    }
  }
}

function settle(envelope: Envelope): unknown {
  if (envelope.ok) return envelope.value;
  throw envelope.value;
}

class WebKitTransport implements Transport {
  constructor(private readonly handler: WebKitHandler) {}

  async invoke(cmd: string, args: Args): Promise<unknown> {
    const answer = await this.handler.postMessage(JSON.stringify({ cmd, args }));
    return settle(JSON.parse(String(answer)) as Envelope);
  }
}

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

class WebSocketTransport implements Transport {
  private opened: Promise<WebSocket> | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();

  constructor(private readonly url: string) {}

  private connect(): Promise<WebSocket> {
    if (this.opened) return this.opened;
    this.opened = new Promise<WebSocket>((resolve, reject) => {
      const socket = new WebSocket(this.url);
      socket.onopen = () => resolve(socket);
      socket.onmessage = (msg) => this.receive(String(msg.data));
      socket.onerror = () => reject('Could not reach the backend');
      socket.onclose = () => {
        this.opened = null;
        for (const p of this.pending.values()) p.reject('The connection to the backend was lost');
        this.pending.clear();
      };
    });
    return this.opened;
  }

  private receive(text: string): void {
    const msg = JSON.parse(text) as { id?: number; ok?: boolean; value?: unknown; event?: string; payload?: unknown };
    if (typeof msg.event === 'string') {
      dispatchEvent(msg.event, msg.payload);
      return;
    }
    if (typeof msg.id !== 'number') return;
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    if (msg.ok) p.resolve(msg.value);
    else p.reject(msg.value);
  }

  async invoke(cmd: string, args: Args): Promise<unknown> {
    const socket = await this.connect();
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      socket.send(JSON.stringify({ id, cmd, args }));
    });
  }
}

class MissingTransport implements Transport {
  invoke(): Promise<unknown> {
    return Promise.reject('No backend is connected to this page');
  }
}

// Headless: the page address carries the token in its fragment. Keep it for
// reloads of this tab and take it out of the address at once, before the
// router reads the fragment.
function takeTokenFromAddress(): void {
  const fromHash = tokenFromHash(window.location.hash);
  if (fromHash) {
    sessionStorage.setItem(TOKEN_KEY, fromHash);
    history.replaceState(null, '', window.location.pathname + window.location.search);
  }
}

if (typeof window !== 'undefined') {
  if (window.webkit?.messageHandlers?.ostrel) {
    // The window pushes events by calling this.
    window.__ostrelDispatch = dispatchEvent;
  } else {
    takeTokenFromAddress();
  }
}

function chooseTransport(): Transport {
  if (typeof window === 'undefined') return new MissingTransport();
  const handler = window.webkit?.messageHandlers?.ostrel;
  if (handler) return new WebKitTransport(handler);

  const token = sessionStorage.getItem(TOKEN_KEY);
  if (!token) return new MissingTransport();
  const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
  return new WebSocketTransport(`${scheme}://${window.location.host}/ipc/ws?token=${encodeURIComponent(token)}`);
}

let transport: Transport | null = null;

// Runs a backend command; settles with its JSON result or rejects with its
// failure (an error object or a text).
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  transport ??= chooseTransport();
  return transport.invoke(cmd, args) as Promise<T>;
}

let nextHandlerId = 1;

// Subscribes to a backend event; resolves to the unsubscribe operation.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => void> {
  const id = nextHandlerId++;
  await invoke('plugin:event|listen', { event, handler: id });
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Map();
    listeners.set(event, handlers);
  }
  handlers.set(id, handler as EventHandler);
  return () => {
    listeners.get(event)?.delete(id);
    void invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => undefined);
  };
}
