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

// State of the page's link to the backend. Only the WebSocket transport ever
// leaves "connected".
export type ConnectionState = 'connected' | 'reconnecting' | 'lost';

export const LOST_TEXT = 'Connection to Ostrel lost';
const DROPPED_TEXT = 'The connection to the backend was lost';

type StateListener = (state: ConnectionState) => void;
const stateListeners = new Set<StateListener>();
const reconnectListeners = new Set<() => void>();
let connectionState: ConnectionState = 'connected';

function setConnectionState(state: ConnectionState): void {
  if (state === connectionState) return;
  connectionState = state;
  for (const l of [...stateListeners]) l(state);
}

export function getConnectionState(): ConnectionState {
  return connectionState;
}

// Calls fn on every change of the connection state; returns the unsubscribe.
export function onConnectionState(fn: StateListener): () => void {
  stateListeners.add(fn);
  return () => stateListeners.delete(fn);
}

// Calls fn each time a dropped connection has been opened again (the stores
// then reload what they show).
export function onReconnected(fn: () => void): () => void {
  reconnectListeners.add(fn);
  return () => reconnectListeners.delete(fn);
}

export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  send(text: string): void;
  close(): void;
}

// Waits after a drop before each reconnect attempt; after the last one the
// connection counts as lost.
export const RECONNECT_DELAYS_MS = [250, 500, 1000, 2000, 4000, 8000];
const OPEN_TIMEOUT_MS = 5000;

export class WebSocketTransport implements Transport {
  private socket: Promise<SocketLike> | null = null;
  private everOpened = false;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();

  constructor(
    private readonly open: () => SocketLike,
    private readonly delays: readonly number[] = RECONNECT_DELAYS_MS,
    private readonly sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
  ) {}

  // One attempt: resolves with the open socket, rejects when it fails to open
  // within the time-out.
  private attempt(): Promise<SocketLike> {
    return new Promise<SocketLike>((resolve, reject) => {
      const socket = this.open();
      let settled = false;
      const timer = setTimeout(() => {
        if (settled) return;
        settled = true;
        socket.onclose = null;
        socket.close();
        reject(new Error('open timed out'));
      }, OPEN_TIMEOUT_MS);
      socket.onopen = () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        socket.onclose = () => this.dropped();
        resolve(socket);
      };
      socket.onmessage = (msg) => this.receive(String(msg.data));
      socket.onerror = () => undefined;
      socket.onclose = () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        reject(new Error('closed before it opened'));
      };
    });
  }

  private connect(): Promise<SocketLike> {
    if (connectionState === 'lost') return Promise.reject(LOST_TEXT);
    if (this.socket) return this.socket;
    if (this.everOpened) return this.reconnect();
    this.socket = this.attempt().then(
      (s) => {
        this.everOpened = true;
        return s;
      },
      (err) => {
        this.socket = null;
        throw err instanceof Error ? 'Could not reach the backend' : err;
      },
    );
    return this.socket;
  }

  private dropped(): void {
    this.socket = null;
    for (const p of this.pending.values()) p.reject(DROPPED_TEXT);
    this.pending.clear();
    void this.reconnect().catch(() => undefined);
  }

  private reconnect(): Promise<SocketLike> {
    if (this.socket) return this.socket;
    setConnectionState('reconnecting');
    this.socket = (async () => {
      for (const delay of this.delays) {
        await this.sleep(delay);
        try {
          const s = await this.attempt();
          setConnectionState('connected');
          for (const l of [...reconnectListeners]) l();
          return s;
        } catch {
          // next attempt
        }
      }
      setConnectionState('lost');
      throw LOST_TEXT;
    })();
    this.socket.catch(() => {
      this.socket = null;
    });
    return this.socket;
  }

  private receive(text: string): void {
    let msg: { id?: number; ok?: boolean; value?: unknown; event?: string; payload?: unknown };
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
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
  const url = `${scheme}://${window.location.host}/ipc/ws?token=${encodeURIComponent(token)}`;
  return new WebSocketTransport(() => new WebSocket(url) as unknown as SocketLike);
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
