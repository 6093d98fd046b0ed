// A community relay for tests: one js-libp2p peer with a fixed Ed25519 key
// on loopback TCP (Noise, yamux, identify, circuit relay v2 server) that
// serves "/ostrel/board/1.0.0" unless started `plain`.
//
// Requests are decoded strictly (definite lengths, shortest heads, no
// duplicate keys, "type" first and the fields in their order, signatures as
// arrays of integers) and every signable is rebuilt with the encoder below,
// which shares nothing with the program's. A request is answered only when
// its signature holds with the key inside the sender's peer id, the sender is
// the connection's peer and its time is within 300 s; else with Error.
//
// `relay.faults[tag] = kind` makes the answers to one request kind faulty:
// silent, wrong_variant, oversize, lenient (tag last, integer keys, 8-byte
// heads, indefinite lengths), array_form, missing_name, byte_signature,
// half_float, altered_post, forged_post, bad_media_hash, long_id, long_error,
// endless (has_more always true), backwards (a wall page of the author's
// lowest clocks, whatever was asked, with has_more), drop (the stream is
// reset unanswered and the request has no effect); with no effect either,
// refuse (Error "stale request", as for a clock too far off) and other_post
// (a wall_post_deleted naming another post).
// Every request is logged in `relay.log` as { peer, bytes, decoded, verdict }.
// GetBoardPosts may end with before_timestamp and before_post_id: only posts
// ordered below that (created_at, post_id) pair, newest first.
import { readAll, writeAll } from '../../interop/lib/js_side.mjs';
import { load } from './instance.mjs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const modules = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'interop', 'node_modules');

export const BOARD = '/ostrel/board/1.0.0';
const MAX_REQUEST = 1024 * 1024;
const CLOCK_SKEW = 300;

// ---- an encoder of our own: values are strings, booleans, null, integers
// (Number or BigInt), arrays, Maps (ordered records), Uint8Array (a byte
// vector, written as an array of integers), { $bytes } (a CBOR byte string)
// and { $half } (a half-precision float's bits).
function head(major, n, wide) {
  const v = BigInt(n);
  const m = major << 5;
  const out = [];
  if (wide) {
    out.push(m | 27);
    for (let i = 7n; i >= 0n; i--) out.push(Number((v >> (8n * i)) & 0xffn));
    return out;
  }
  if (v < 24n) return [m | Number(v)];
  const widths = [[0xffn, 24, 1], [0xffffn, 25, 2], [0xffffffffn, 26, 4], [0xffffffffffffffffn, 27, 8]];
  for (const [max, info, bytes] of widths) {
    if (v <= max) {
      out.push(m | info);
      for (let i = BigInt(bytes - 1); i >= 0n; i--) out.push(Number((v >> (8n * i)) & 0xffn));
      return out;
    }
  }
  throw new Error('integer too large');
}

export function encode(value, opts = {}) {
  const w = !!opts.wide;
  if (value === null || value === undefined) return [0xf6];
  if (value === true) return [0xf5];
  if (value === false) return [0xf4];
  if (typeof value === 'number' || typeof value === 'bigint') {
    const v = BigInt(value);
    return v >= 0n ? head(0, v, w) : head(1, -1n - v, w);
  }
  if (typeof value === 'string') {
    const b = [...Buffer.from(value, 'utf8')];
    if (opts.indefinite) return [0x7f, ...head(3, b.length, w), ...b, 0xff];
    return [...head(3, b.length, w), ...b];
  }
  if (value instanceof Uint8Array) return [...head(4, value.length, w), ...[...value].flatMap((x) => head(0, x, w))];
  if (value.$bytes) return [...head(2, value.$bytes.length, w), ...value.$bytes];
  if (value.$half !== undefined) return [0xf9, value.$half >> 8, value.$half & 0xff];
  if (Array.isArray(value)) {
    const items = value.flatMap((v) => encode(v, opts));
    return opts.indefinite ? [0x9f, ...items, 0xff] : [...head(4, value.length, w), ...items];
  }
  if (value instanceof Map) return encodeRecord(value, opts);
  throw new Error(`cannot encode ${value}`);
}

// A record (Map of field to value, in field order); a "type" entry is the tag.
function encodeRecord(map, opts) {
  let entries = [...map.entries()];
  if (opts.arrayForm) {
    const values = entries.map(([k, v]) => (k === 'type' ? v : v));
    return encode(values, { ...opts });
  }
  if (opts.typeLast && entries[0]?.[0] === 'type') entries = [...entries.slice(1), entries[0]];
  let position = 0;
  const body = entries.flatMap(([k, v]) => {
    const key = k !== 'type' && opts.intKeys ? position++ : k;
    return [...encode(key, opts), ...encode(v, opts)];
  });
  return opts.indefinite ? [0xbf, ...body, 0xff] : [...head(5, entries.length, !!opts.wide), ...body];
}

const record = (...pairs) => new Map(pairs);
const message = (tag, ...pairs) => new Map([['type', tag], ...pairs]);

export const boardInfo = (b) =>
  record(['board_id', b.board_id], ['name', b.name], ['description', b.description ?? null], ['is_default', b.is_default]);
export const mediaItem = (m) =>
  record(['media_hash', m.media_hash], ['media_type', m.media_type], ['mime_type', m.mime_type],
    ['file_name', m.file_name], ['file_size', m.file_size], ['width', m.width ?? null], ['height', m.height ?? null],
    ['sort_order', m.sort_order]);
const boardPostInfo = (p) =>
  record(['post_id', p.post_id], ['board_id', p.board_id], ['author_peer_id', p.author_peer_id],
    ['author_display_name', p.author_display_name ?? null], ['content_type', p.content_type],
    ['content_text', p.content_text ?? null], ['lamport_clock', p.lamport_clock], ['created_at', p.created_at],
    ['deleted_at', p.deleted_at ?? null], ['signature', p.signature]);
const wallPostData = (p) =>
  record(['post_id', p.post_id], ['author_peer_id', p.author_peer_id], ['content_type', p.content_type],
    ['content_text', p.content_text ?? null], ['visibility', p.visibility], ['lamport_clock', p.lamport_clock],
    ['created_at', p.created_at], ['signature', p.signature], ['stored_at', p.stored_at],
    ['media_items', p.media_items.map(mediaItem)]);

// The worked examples of the protocol, as this encoder writes them.
export function examples() {
  return {
    notARelay: Buffer.from(encode(message('error', ['error', 'Not a relay server']))),
    wallPostStored: Buffer.from(encode(message('wall_post_stored', ['post_id', 'p1']))),
    boardInfo: Buffer.from(encode(boardInfo({ board_id: 'b1', name: 'General', is_default: true }))),
    mediaItem: Buffer.from(encode(mediaItem({ media_hash: 'h', media_type: 'image', mime_type: 'image/png',
      file_name: 'a.png', file_size: 1024, sort_order: 0 }))),
  };
}

// ---- requests: the field order of each tag and what its signature covers.
const REQUESTS = {
  list_boards: { fields: ['requester_peer_id', 'timestamp', 'signature'], signer: 'requester_peer_id',
    signable: ['requester_peer_id', 'timestamp'] },
  get_board_posts: { fields: ['requester_peer_id', 'board_id', 'after_timestamp', 'limit', 'timestamp', 'signature'],
    trailing: ['before_timestamp', 'before_post_id'],
    signer: 'requester_peer_id', signable: ['requester_peer_id', 'board_id', 'timestamp'] },
  submit_post: { fields: ['post_id', 'board_id', 'author_peer_id', 'content_type', 'content_text', 'lamport_clock',
    'created_at', 'signature'], signer: 'author_peer_id',
    signable: ['post_id', 'board_id', 'author_peer_id', 'content_type', 'content_text', 'lamport_clock', 'created_at'] },
  register_peer: { fields: ['peer_id', 'public_key', 'display_name', 'timestamp', 'signature'], signer: 'peer_id',
    signable: ['peer_id', 'display_name', 'timestamp'] },
  delete_post: { fields: ['post_id', 'author_peer_id', 'timestamp', 'signature'], signer: 'author_peer_id',
    signable: ['post_id', 'author_peer_id', 'timestamp'] },
  submit_wall_post: { fields: ['author_peer_id', 'post_id', 'content_type', 'content_text', 'visibility',
    'lamport_clock', 'created_at', 'signature', 'timestamp', 'request_signature', 'media_items'],
    signer: 'author_peer_id', signatureField: 'request_signature',
    signable: ['author_peer_id', 'post_id', 'content_type', 'content_text', 'visibility', 'lamport_clock',
      'created_at', 'signature', 'timestamp'] },
  get_wall_posts: { fields: ['requester_peer_id', 'author_peer_id', 'since_lamport_clock', 'limit', 'timestamp',
    'signature'], signer: 'requester_peer_id',
    signable: ['requester_peer_id', 'author_peer_id', 'since_lamport_clock', 'limit', 'timestamp'] },
  delete_wall_post: { fields: ['author_peer_id', 'post_id', 'timestamp', 'signature'], signer: 'author_peer_id',
    signable: ['author_peer_id', 'post_id', 'timestamp'] },
};

// cborg's values back to ours: byte vectors arrive as arrays of integers.
function toBytes(v) {
  if (!Array.isArray(v) || !v.every((x) => Number.isInteger(x) && x >= 0 && x <= 255)) return null;
  return Uint8Array.from(v);
}
const canonical = (v) => (Array.isArray(v) && v.length && v.every((x) => Number.isInteger(x) && x >= 0 && x <= 255)
  ? Uint8Array.from(v)
  : Array.isArray(v) ? v.map(canonical) : v instanceof Map ? new Map([...v].map(([k, x]) => [k, canonical(x)])) : v);
const hex = (b) => Buffer.from(b).toString('hex');
// Answers given in place of the request's effect.
const IDLE_ANSWERS = {
  refuse: () => message('error', ['error', 'stale request']),
  other_post: () => message('wall_post_deleted', ['post_id', 'not-the-one-asked']),
};
const now = () => Math.floor(Date.now() / 1000);

export async function startCommunityRelay({ plain = false, seed = 7, boards } = {}) {
  const { createLibp2p } = await load('libp2p');
  const { tcp } = await load('@libp2p/tcp');
  const { noise } = await load('@chainsafe/libp2p-noise');
  const { yamux } = await load('@chainsafe/libp2p-yamux');
  const { identify } = await load('@libp2p/identify');
  const { circuitRelayServer } = await load('@libp2p/circuit-relay-v2');
  const { peerIdFromString } = await load('@libp2p/peer-id');
  const cborg = await load('cborg');
  const keys = await import(pathToFileURL(join(modules, '@libp2p/crypto/dist/src/keys/index.js')).href);
  const privateKey = await keys.generateKeyPairFromSeed('Ed25519', new Uint8Array(32).fill(seed));
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionManager: { maxConnections: 1000, inboundConnectionThreshold: 1000, maxIncomingPendingConnections: 1000 },
    services: { identify: identify(), relay: circuitRelayServer({ reservations: { maxReservations: 100 } }) },
  });
  const relayId = node.peerId.toString();
  const state = {
    boards: boards ?? [
      { board_id: 'general', name: 'General', description: 'Everything', is_default: true },
      { board_id: 'random', name: 'random', is_default: false },
      { board_id: 'Zeta', name: 'Zeta', is_default: false },
    ],
    posts: [],  // board posts, tombstones kept
    walls: new Map(),  // author -> Map(post_id -> wall post)
    names: new Map(),  // registered peer -> display name
  };
  const relay = { node, relayId, state, faults: {}, log: [], address: null, stop: () => node.stop() };

  const verifyWith = async (peerText, bytes, sig) => {
    try {
      const key = peerIdFromString(peerText).publicKey;
      return !!key && (await key.verify(bytes, sig));
    } catch {
      return false;
    }
  };

  // Checks one request; { tag, fields } or { error }.
  async function check(bytes, from) {
    let decoded;
    try {
      decoded = cborg.decode(bytes, { strict: true, rejectDuplicateMapKeys: true, useMaps: true,
        allowIndefinite: false, allowUndefined: false });
    } catch (e) {
      return { error: `undecodable: ${e.message}` };
    }
    if (!(decoded instanceof Map)) return { decoded, error: 'not a map' };
    const keysInOrder = [...decoded.keys()];
    const tag = decoded.get('type');
    const spec = REQUESTS[tag];
    if (keysInOrder[0] !== 'type' || !spec) return { decoded, error: `bad tag ${tag}` };
    const given = keysInOrder.slice(1).join();
    if (given !== spec.fields.join() && (!spec.trailing || given !== [...spec.fields, ...spec.trailing].join())) {
      return { decoded, error: `fields out of order: ${keysInOrder}` };
    }
    const f = Object.fromEntries([...decoded].map(([k, v]) => [k, v]));
    for (const name of ['signature', 'request_signature', 'public_key']) {
      if (name in f && !toBytes(f[name])) return { decoded, error: `${name} is not an array of bytes` };
    }
    if (hex(encode(canonical(decoded))) !== hex(bytes)) return { decoded, error: 'not canonical' };
    const signer = f[spec.signer];
    if (signer !== from) return { decoded, error: `sender ${signer} is not the connection's peer ${from}` };
    if (tag === 'register_peer') {
      const key = peerIdFromString(signer).publicKey;
      if (!key || hex(key.raw) !== hex(toBytes(f.public_key))) return { decoded, error: 'public_key is not the peer id\'s' };
    }
    const stamp = Number(f.timestamp ?? f.created_at);
    if (Math.abs(stamp - now()) > CLOCK_SKEW) return { decoded, error: 'stale request' };
    const signable = new Map(spec.signable.map((k) => [k, canonical(f[k])]));
    const sig = toBytes(f[spec.signatureField ?? 'signature']);
    if (!(await verifyWith(signer, Buffer.from(encode(signable)), sig))) return { decoded, error: 'Invalid signature' };
    return { decoded, tag, fields: f };
  }

  // The answer a checked request gets: a message Map.
  function answer(tag, f, from) {
    switch (tag) {
      case 'register_peer':
        state.names.set(from, f.display_name);
        return message('peer_registered', ['peer_id', f.peer_id]);
      case 'list_boards':
        return message('board_list', ['boards', state.boards.map(boardInfo)], ['relay_peer_id', relayId]);
      case 'get_board_posts': {
        // Newest first by (created_at, post_id); with before_*, only posts below that pair.
        const after = f.after_timestamp;
        const key = (p) => [Number(p.created_at), String(p.post_id)];
        const below = (p) => {
          if (f.before_timestamp === undefined) return true;
          const [t, id] = key(p);
          const bt = Number(f.before_timestamp);
          return t < bt || (t === bt && id < f.before_post_id);
        };
        const all = state.posts.filter((p) => p.board_id === f.board_id && (after === null || p.created_at > after) && below(p))
          .sort((a, b) => {
            const [ta, ia] = key(a);
            const [tb, ib] = key(b);
            return tb - ta || (ib < ia ? -1 : ib > ia ? 1 : 0);
          });
        const page = all.slice(0, f.limit);
        return message('board_posts', ['board_id', f.board_id], ['posts', page.map(boardPostInfo)],
          ['has_more', all.length > page.length]);
      }
      case 'submit_post':
        state.posts.push({ ...f, signature: toBytes(f.signature), author_display_name: state.names.get(from) ?? null,
          deleted_at: null });
        return message('post_accepted', ['post_id', f.post_id]);
      case 'delete_post': {
        const p = state.posts.find((x) => x.post_id === f.post_id && x.author_peer_id === from);
        if (!p) return message('error', ['error', 'Post not found']);
        p.deleted_at = now();
        return message('post_deleted', ['post_id', f.post_id]);
      }
      case 'submit_wall_post': {
        const wall = state.walls.get(from) ?? new Map();
        state.walls.set(from, wall);
        const media = f.media_items.map((m) => Object.fromEntries(m));
        wall.set(f.post_id, { ...f, signature: toBytes(f.signature), media_items: media, stored_at: now(), withdrawn: false });
        return message('wall_post_stored', ['post_id', f.post_id]);
      }
      case 'get_wall_posts': {
        const all = [...(state.walls.get(f.author_peer_id)?.values() ?? [])]
          .filter((p) => !p.withdrawn && p.lamport_clock > f.since_lamport_clock)
          .sort((a, b) => a.lamport_clock - b.lamport_clock);
        const page = all.slice(0, f.limit);
        return message('wall_posts', ['posts', page.map(wallPostData)], ['has_more', all.length > page.length]);
      }
      case 'delete_wall_post': {
        const p = state.walls.get(from)?.get(f.post_id);
        if (!p) return message('error', ['error', 'Wall post not found']);
        p.withdrawn = true;
        return message('wall_post_deleted', ['post_id', f.post_id]);
      }
    }
    return message('error', ['error', 'Unknown request']);
  }

  // Faults that change the answer's content, applied in the order given.
  async function alter(kind, msg, fields) {
    const posts = msg.get('posts') ?? [];
    switch (kind) {
      case 'missing_name':
        if (msg.get('boards')?.length > 1) msg.get('boards')[1].delete('name');
        break;
      case 'byte_signature':
        for (const p of posts) p.set('signature', { $bytes: [...p.get('signature')] });
        break;
      case 'half_float':
        msg.set('has_more', { $half: 0x3c00 });
        break;
      case 'endless':
        msg.set('has_more', true);
        break;
      case 'backwards': {
        const lowest = [...(state.walls.get(fields?.author_peer_id)?.values() ?? [])]
          .sort((a, b) => a.lamport_clock - b.lamport_clock).slice(0, fields?.limit ?? 0);
        msg.set('posts', lowest.map(wallPostData));
        msg.set('has_more', true);
        break;
      }
      case 'altered_post':
        if (posts[0]) posts[0].set('content_text', `${posts[0].get('content_text') ?? ''} (altered)`);
        break;
      case 'forged_post': {
        // A post signed by the relay's key in the name of the first post's author.
        const first = posts[0];
        if (!first) break;
        const forged = new Map(first);
        forged.set('post_id', `${first.get('post_id')}-forged`);
        forged.set('content_text', 'forged by the relay');
        const fields = msg.get('type') === 'board_posts'
          ? ['post_id', 'board_id', 'author_peer_id', 'content_type', 'content_text', 'lamport_clock', 'created_at']
          : ['post_id', 'author_peer_id', 'content_type', 'content_text', 'visibility', 'lamport_clock', 'created_at'];
        forged.set('signature', await privateKey.sign(Buffer.from(encode(record(...fields.map((k) => [k, forged.get(k)]))))));
        posts.push(forged);
        break;
      }
      case 'long_id':
        // Ids longer than any valid one.
        if (msg.has('post_id')) msg.set('post_id', 'p'.repeat(1000));
        for (const p of posts) p.set('post_id', 'p'.repeat(1000));
        break;
      case 'long_error':
        // A refusal whose text is 200 KiB.
        msg.clear();
        msg.set('type', 'error');
        msg.set('error', 'x'.repeat(200 * 1024));
        break;
      case 'bad_media_hash': {
        const item = posts.find((p) => p.get('media_items')?.length)?.get('media_items')[0];
        if (item) item.set('media_hash', '../x');
        break;
      }
    }
  }

  // The answer's bytes with the faults asked for (a kind or a list); null for silence.
  async function faulty(kinds, msg, fields) {
    let layout = {};
    for (const kind of [].concat(kinds)) {
      switch (kind) {
        case 'silent': return null;
        case 'wrong_variant': return encode(message('post_accepted', ['post_id', 'x']));
        case 'oversize': {
          // An Error whose text alone passes the 10 MiB response limit.
          const size = 10 * 1024 * 1024 + 16;
          const start = [...encode('type'), ...encode('error'), ...encode('error')];
          return Buffer.concat([Buffer.from([0xa2, ...start, 0x7a, ...head(0, size).slice(1)]), Buffer.alloc(size, 'x')]);
        }
        case 'lenient': layout = { typeLast: true, intKeys: true, wide: true, indefinite: true }; break;
        case 'array_form': layout = { arrayForm: true }; break;
        default: await alter(kind, msg, fields);
      }
    }
    return encode(msg, layout);
  }

  if (!plain) {
    await node.handle(BOARD, async (stream, connection) => {
      const from = connection.remotePeer.toString();
      let bytes;
      try {
        bytes = await readAll(stream, MAX_REQUEST);
      } catch (e) {
        stream.abort(e);
        return;
      }
      const checked = await check(bytes, from);
      const entry = { peer: from, bytes: hex(bytes), decoded: checked.decoded, verdict: checked.error ?? 'valid' };
      relay.log.push(entry);
      const kind = checked.tag && relay.faults[checked.tag];
      if (kind === 'drop') {
        // As if the relay went away: the stream is reset and nothing is done.
        entry.dropped = true;
        stream.abort(new Error('dropped'));
        return;
      }
      const idle = !checked.error && IDLE_ANSWERS[kind];
      const msg = checked.error ? message('error', ['error', checked.error])
        : idle ? idle() : answer(checked.tag, checked.fields, from);
      const out = kind && !idle ? await faulty(kind, msg, checked.fields) : encode(msg);
      if (out === null) return;  // silence: the stream stays open until the client gives up
      await writeAll(stream, Buffer.from(out));
      await stream.close().catch(() => {});
    }, { maxInboundStreams: 256 });
  }
  relay.address = node.getMultiaddrs().find((a) => a.toString().includes('/tcp/')).toString();
  return relay;
}
