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
// leaves "connected". "refused": the program answers but not to this page's
// token (it was restarted with another one), or the page has none.
export type ConnectionState = 'connected' | 'reconnecting' | 'lost' | 'refused';

export const LOST_TEXT = 'Connection to Ostrel lost';
export const REFUSED_TEXT = 'Ostrel refused this page';
const UNREACHABLE_TEXT = 'Could not reach the backend';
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
// connection counts as lost, and attempts go on at the last pace until the
// program is back.
export const RECONNECT_DELAYS_MS = [250, 500, 1000, 2000, 4000, 8000];
const OPEN_TIMEOUT_MS = 5000;

// Why a socket did not open: the token was refused, or nothing answered.
export type ProbeResult = 'refused' | 'unreachable' | 'ok';

export class WebSocketTransport implements Transport {
  private socket: Promise<SocketLike> | null = null;
  private everOpened = false;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();

  constructor(
    private readonly open: () => SocketLike,
    private readonly delays: readonly number[] = RECONNECT_DELAYS_MS,
    private readonly sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
    // Asks the program by plain HTTP whether it takes the token (a refused
    // WebSocket looks like a closed one to the page).
    private readonly probe: () => Promise<ProbeResult> = async () => 'unreachable',
  ) {}

  private async refused(): Promise<boolean> {
    if ((await this.probe().catch(() => 'unreachable')) !== 'refused') return false;
    setConnectionState('refused');
    return true;
  }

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
    if (connectionState === 'refused') return Promise.reject(REFUSED_TEXT);
    if (connectionState === 'lost') return Promise.reject(LOST_TEXT);
    if (this.socket) return this.socket;
    if (this.everOpened) return this.reconnect();
    // The first open: when it fails, the page keeps trying as after a drop,
    // unless the program refuses the token.
    this.socket = this.attempt().then(
      (s) => {
        this.everOpened = true;
        return s;
      },
      async () => {
        this.socket = null;
        if (await this.refused()) throw REFUSED_TEXT;
        void this.reconnect().catch(() => undefined);
        throw UNREACHABLE_TEXT;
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

  // Calls made while reconnecting wait for it until the connection counts as
  // lost; the attempts themselves go on until the program is back or refuses
  // the token.
  private reconnect(): Promise<SocketLike> {
    if (this.socket) return this.socket;
    setConnectionState('reconnecting');
    const waiting = new Promise<SocketLike>((resolve, reject) => {
      void (async () => {
        for (let i = 0; ; i++) {
          if (i === this.delays.length) {
            setConnectionState('lost');
            reject(LOST_TEXT);
          }
          await this.sleep(this.delays[Math.min(i, this.delays.length - 1)]);
          try {
            const s = await this.attempt();
            this.everOpened = true;
            this.socket = Promise.resolve(s);
            setConnectionState('connected');
            resolve(s);
            for (const l of [...reconnectListeners]) l();
            return;
          } catch {
            if (await this.refused()) {
              reject(REFUSED_TEXT);
              return;
            }
          }
        }
      })();
    });
    this.socket = waiting;
    waiting.catch(() => {
      if (this.socket === waiting) this.socket = null;
    });
    return waiting;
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

// A browser page opened without a token: the program cannot be asked
// anything, so the page only says which address to open.
class NoTokenTransport implements Transport {
  invoke(): Promise<unknown> {
    setConnectionState('refused');
    return Promise.reject(REFUSED_TEXT);
  }
}

// Whether the page was opened without a token.
export function pageHasNoToken(): boolean {
  return typeof window !== 'undefined' && !window.webkit?.messageHandlers?.ostrel && !sessionStorage.getItem(TOKEN_KEY);
}

// Headless: the page address carries the token in its fragment. Keep it for
// reloads of this tab and take it out of the address at once, before the
// router reads the fragment. Answers whether the address held one.
function takeTokenFromAddress(): boolean {
  const fromHash = tokenFromHash(window.location.hash);
  if (!fromHash) return false;
  sessionStorage.setItem(TOKEN_KEY, fromHash);
  history.replaceState(null, '', window.location.pathname + window.location.search);
  return true;
}

if (typeof window !== 'undefined') {
  if (window.webkit?.messageHandlers?.ostrel) {
    // The window pushes events by calling this.
    window.__ostrelDispatch = dispatchEvent;
  } else {
    takeTokenFromAddress();
    // A new address pasted into this tab differs only after "#": the page
    // starts again on its token.
    window.addEventListener('hashchange', () => {
      if (takeTokenFromAddress()) window.location.reload();
    });
  }
}

// Whether the program serves this page's address (again).
export async function programAnswers(): Promise<boolean> {
  try {
    return (await fetch(`${window.location.origin}/`, { cache: 'no-store' })).ok;
  } catch {
    return false;
  }
}

// Asks for the program's version with the token: 401 means the token is
// refused; no answer at all, that the program is not there.
async function probeToken(token: string): Promise<ProbeResult> {
  try {
    const res = await fetch(`${window.location.origin}/ipc/${encodeURIComponent('plugin:app|version')}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: '{}',
      cache: 'no-store',
    });
    return res.status === 401 ? 'refused' : 'ok';
  } catch {
    return 'unreachable';
  }
}

function chooseTransport(): Transport {
  if (typeof window === 'undefined') return new MissingTransport();
  const handler = window.webkit?.messageHandlers?.ostrel;
  if (handler) return new WebKitTransport(handler);

  const token = sessionStorage.getItem(TOKEN_KEY);
  if (!token) return new NoTokenTransport();
  const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
  const url = `${scheme}://${window.location.host}/ipc/ws?token=${encodeURIComponent(token)}`;
  return new WebSocketTransport(
    () => new WebSocket(url) as unknown as SocketLike,
    RECONNECT_DELAYS_MS,
    undefined,
    () => probeToken(token),
  );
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
