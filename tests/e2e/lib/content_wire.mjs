// The content protocol's messages written by hand, as a raw peer would:
// canonical CBOR maps with text keys in their declared order, cursor keys in
// ascending byte order and bytes as arrays of unsigned integers; and one
// request sent on a stream of our own.
import { readAll, writeAll } from '../../interop/lib/js_side.mjs';
import { load } from './instance.mjs';
import { head, int, nullable, text } from './canonical_cbor.mjs';

export const CONTENT = '/ostrel/content/1.0.0';

const bool = (b) => Buffer.from([b ? 0xf5 : 0xf4]);
const bytes = (b) => Buffer.concat([head(4, b.length), ...[...b].map((x) => head(0, x))]);
const map = (entries) => Buffer.concat([head(5, entries.length), ...entries.flatMap(([k, v]) => [text(k), v])]);
const cursor = (c) => {
  const keys = Object.keys(c).sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)));
  return Buffer.concat([head(5, keys.length), ...keys.flatMap((k) => [text(k), int(c[k])])]);
};

// PostSignable: what a post's signature covers (media hashes always empty).
export const postSignable = (p) => map([
  ['post_id', text(p.postId)], ['author_peer_id', text(p.author)], ['content_type', text('text')],
  ['content_text', nullable(p.text)], ['media_hashes', head(4, 0)], ['visibility', text(p.visibility ?? 'public')],
  ['lamport_clock', int(p.clock)], ['created_at', int(p.createdAt ?? 1700000000)],
]);

export const postResponse = (p, signature) => map([
  ['type', text('post')], ['post_id', text(p.postId)], ['author_peer_id', text(p.author)],
  ['content_type', text('text')], ['content_text', nullable(p.text)], ['visibility', text(p.visibility ?? 'public')],
  ['lamport_clock', int(p.clock)], ['created_at', int(p.createdAt ?? 1700000000)], ['signature', bytes(signature)],
]);

const summary = (s) => map([
  ['post_id', text(s.postId)], ['author_peer_id', text(s.author)], ['lamport_clock', int(s.clock)],
  ['content_type', text('text')], ['has_media', bool(false)], ['media_hashes', head(4, 0)],
  ['created_at', int(s.createdAt ?? 1700000000)],
]);

const manifestFields = (m) => [
  ['responder_peer_id', text(m.responder)],
  ['posts', Buffer.concat([head(4, m.posts.length), ...m.posts.map(summary)])],
  ['has_more', bool(m.hasMore ?? false)], ['next_cursor', cursor(m.nextCursor)], ['timestamp', int(m.timestamp)],
];
export const manifestSignable = (m) => map(manifestFields(m));
export const manifestResponse = (m, signature) =>
  map([['type', text('manifest')], ...manifestFields(m), ['signature', bytes(signature)]]);

// PostDeleteSignable: what a deletion record's signature covers.
export const deleteSignable = (d) => map([
  ['post_id', text(d.postId)], ['author_peer_id', text(d.author)], ['lamport_clock', int(d.clock)],
  ['deleted_at', int(d.deletedAt ?? 1700000100)],
]);
const deletionRecord = (d) => map([
  ['post_id', text(d.postId)], ['author_peer_id', text(d.author)], ['lamport_clock', int(d.clock)],
  ['deleted_at', int(d.deletedAt ?? 1700000100)], ['signature', bytes(d.signature)],
]);
// The "deletions" answer: records signed by their author, lowest clock first.
export const deletionsResponse = (r) => map([
  ['type', text('deletions')], ['responder_peer_id', text(r.responder)],
  ['deletions', Buffer.concat([head(4, r.deletions.length), ...r.deletions.map(deletionRecord)])],
  ['has_more', bool(r.hasMore ?? false)],
]);

export const errorResponse = (reason) => map([['type', text('error')], ['error', text(reason)]]);

const manifestRequestFields = (r) => [
  ['requester_peer_id', text(r.requester)], ['cursor', cursor(r.cursor ?? {})], ['limit', int(r.limit ?? 50)],
  ['timestamp', int(r.timestamp)],
];
export const manifestRequestSignable = (r) => map(manifestRequestFields(r));
export const manifestRequest = (r, signature) =>
  map([['type', text('manifest')], ...manifestRequestFields(r), ['signature', bytes(signature)]]);

// Sends one request; answers the response bytes (empty when the stream ends
// or resets without one).
export async function contentExchange(node, peer, request) {
  const stream = await node.dialProtocol(peer, CONTENT);
  const reading = readAll(stream, 10 * 1024 * 1024).catch(() => Buffer.alloc(0));
  await writeAll(stream, request);
  await stream.close().catch(() => {});
  return reading;
}

// Serves the content protocol: every request is decoded and handed to
// `answer`, whose bytes are written back; null closes the stream without an
// answer.
export async function serveContent(node, answer) {
  const { decode } = await load('cborg');
  await node.handle(CONTENT, async (stream) => {
    let request;
    try {
      request = decode(await readAll(stream, 1024 * 1024), { useMaps: false });
    } catch (e) {
      stream.abort(e);
      return;
    }
    const reply = await answer(request);
    if (reply === null) {
      await stream.close().catch(() => {});
      return;
    }
    try {
      await writeAll(stream, reply);
      await stream.close();
    } catch {
      // The reader stopped early (an answer over its limit).
    }
  }, { runOnLimitedConnection: true });
}
