// Posts between two headless instances over their bridges: B publishes,
// edits and deletes, and every signature in B's store verifies with node's
// own Ed25519; B's rows are then copied into A's stopped store (as received
// posts), where A's feed and walls show them, page through them, drop them
// once B is blocked; A's likes and comments survive a restart. The store is
// opened with node:sqlite only while its program is stopped.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createPublicKey, verify } from 'node:crypto';
import { join } from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { Instance, stopAll } from './lib/instance.mjs';
import { int, nullable, text } from './lib/canonical_cbor.mjs';

const a = new Instance({ name: 'posts-a', env: { OSTREL_PUBLIC_RELAYS: '' } });
const b = new Instance({ name: 'posts-b', env: { OSTREL_PUBLIC_RELAYS: '' } });
after(() => stopAll([a, b]));

const store = (instance) => new DatabaseSync(join(instance.dataDir, 'ostrel.db'));

// ---- the canonical CBOR of a PostSignable ----

function postSignable(row) {
  return Buffer.concat([
    Buffer.from([0xa8]),
    text('post_id'), text(row.post_id),
    text('author_peer_id'), text(row.author_peer_id),
    text('content_type'), text(row.content_type),
    text('content_text'), nullable(row.content_text),
    text('media_hashes'), Buffer.from([0x80]),
    text('visibility'), text(row.visibility === 'public' ? 'public' : 'contacts'),
    text('lamport_clock'), int(row.lamport_clock),
    text('created_at'), int(row.created_at),
  ]);
}

function ed25519Key(raw) {
  const der = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(raw)]);
  return createPublicKey({ key: der, format: 'der', type: 'spki' });
}

const ids = (posts) => posts.map((p) => p.postId);

test('posts publish signed, reach a contact\'s feed and walls, and likes and comments stay', async () => {
  await Promise.all([a.start(), b.start()]);
  const request = (name) => ({ request: { displayName: name, passphrase: 'secret words' } });
  await a.call('create_identity', request('Alice'));
  const infoB = await b.call('create_identity', request('Bob'));

  // B publishes three posts (one public), edits one and deletes one.
  const p1 = await b.call('create_post', { contentType: 'text', contentText: 'first', visibility: 'public' });
  const p2 = await b.call('create_post', { contentType: 'text', contentText: 'second' });
  const p3 = await b.call('create_post', { contentType: 'text', contentText: 'third', visibility: 'Public' });
  assert.deepEqual(Object.keys(p1), ['postId', 'createdAt']);
  assert.equal(await b.call('update_post', { postId: p2.postId, contentText: 'second, edited' }), null);
  assert.equal(await b.call('delete_post', { postId: p3.postId }), null);
  assert.equal(await b.call('delete_post', { postId: p3.postId }), null);
  const mine = await b.call('get_my_posts');
  assert.deepEqual(new Set(ids(mine)), new Set([p1.postId, p2.postId]));
  assert.equal(mine.find((p) => p.postId === p2.postId).contentText, 'second, edited');
  assert.equal((await b.call('get_post', { postId: p3.postId })).visibility, 'contacts');

  // A writes a post of its own, which its feed must never show.
  const own = await a.call('create_post', { contentType: 'text', contentText: 'mine', visibility: 'public' });
  await Promise.all([a.end(), b.end()]);

  // Every post row and every event of B verifies with B's key.
  const dbB = store(b);
  const keyB = ed25519Key(dbB.prepare('SELECT public_key FROM local_identity').get().public_key);
  const rows = dbB.prepare('SELECT * FROM posts').all();
  assert.equal(rows.length, 3);
  for (const row of rows) {
    assert.ok(verify(null, postSignable(row), keyB, Buffer.from(row.signature)), `post ${row.post_id}`);
  }
  const events = dbB.prepare('SELECT event_id, payload_cbor, signature FROM post_events').all();
  assert.equal(events.length, 5);
  for (const e of events) {
    assert.ok(verify(null, Buffer.from(e.payload_cbor), keyB, Buffer.from(e.signature)), e.event_id);
  }

  // B's rows reach A's store as received posts, with 120 more of B in three
  // seconds; B becomes A's contact.
  const dbA = store(a);
  const insert = dbA.prepare(
    'INSERT INTO posts (post_id, author_peer_id, content_type, content_text, visibility, lamport_clock, created_at, ' +
      'updated_at, deleted_at, is_local, signature) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)');
  for (const r of rows) {
    insert.run(r.post_id, r.author_peer_id, r.content_type, r.content_text, r.visibility, r.lamport_clock,
      r.created_at, r.updated_at, r.deleted_at, r.signature);
  }
  const base = 1_600_000_000;
  for (let i = 0; i < 120; i++) {
    insert.run(`bulk-${i}`, infoB.peerId, 'text', `bulk ${i}`, 'contacts', 100 + i, base + (i % 3), base, null,
      Buffer.alloc(64));
  }
  dbA.prepare('INSERT INTO contacts (peer_id, public_key, x25519_public, display_name, added_at, updated_at) ' +
    'VALUES (?, ?, ?, ?, 1, 1)').run(infoB.peerId, Buffer.from(keyB.export({ format: 'der', type: 'spki' }).subarray(12)),
    Buffer.alloc(32), 'Bob');
  dbA.close();
  dbB.close();
  await a.start();

  const feed = await a.call('get_feed', { limit: 2 });
  assert.equal(feed.length, 2);
  assert.deepEqual(new Set(ids(feed)), new Set([p1.postId, p2.postId]));
  assert.ok(feed[0].createdAt >= feed[1].createdAt);
  for (const p of feed) {
    assert.equal(p.authorDisplayName, 'Bob');
    assert.equal(p.isLocal, false);
  }
  assert.ok(!ids(await a.call('get_feed', { limit: -1 })).includes(own.postId));

  // The bulk posts, paged by 50 below the last entry's time and id, come back once each.
  const seen = [];
  let page = { limit: 50, beforeTimestamp: base + 3 };
  for (;;) {
    const got = await a.call('get_feed', page);
    if (got.length === 0) break;
    seen.push(...ids(got));
    const last = got[got.length - 1];
    page = { limit: 50, beforeTimestamp: last.createdAt, beforeId: last.postId };
  }
  assert.equal(seen.length, 120);
  assert.equal(new Set(seen).size, 120);
  assert.equal((await a.call('get_wall', { authorPeerId: infoB.peerId, limit: 5 })).length, 5);

  // A likes B's post twice and comments on it, unlocked.
  await a.call('unlock_identity', { passphrase: 'secret words' });
  await a.call('like_post', { postId: p1.postId });
  const liked = await a.call('like_post', { postId: p1.postId });
  assert.deepEqual(liked, { post_id: p1.postId, total_likes: 1, user_has_liked: true });
  assert.equal((await a.call('get_my_liked_posts'))[0], p1.postId);
  const comment = await a.call('add_comment', { postId: p1.postId, content: ' hi ' });
  assert.equal(comment.content, 'hi');
  const kept = await a.call('add_comment', { postId: p1.postId, content: 'kept' });
  assert.equal(await a.call('delete_comment', { commentId: comment.commentId }), true);
  assert.equal(await a.call('delete_comment', { commentId: comment.commentId }), false);

  // The time of get_feed over the bridge, beside a trivial command.
  const median = async (name, args) => {
    const times = [];
    for (let i = 0; i < 41; i++) {
      const t = process.hrtime.bigint();
      await a.call(name, args);
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
    return times.sort((x, y) => x - y)[20];
  };
  const trivial = await median('has_identity');
  const feedMs = await median('get_feed', { limit: 50 });
  console.log(`bridge round trip (median of 41): has_identity ${trivial.toFixed(3)} ms, get_feed ${feedMs.toFixed(3)} ms`);

  // All of it survives a restart; then A blocks B.
  await a.end();
  await a.start();
  assert.deepEqual(await a.call('get_post_likes', { postId: p1.postId }),
    { post_id: p1.postId, total_likes: 1, user_has_liked: true });
  assert.deepEqual((await a.call('get_comments', { postId: p1.postId })).map((c) => c.commentId), [kept.commentId]);
  assert.deepEqual(await a.call('get_comment_counts', { postIds: [p1.postId, p2.postId] }),
    [{ postId: p1.postId, count: 1 }, { postId: p2.postId, count: 0 }]);
  await a.end();
  const blocking = store(a);
  blocking.prepare('UPDATE contacts SET is_blocked = 1 WHERE peer_id = ?').run(infoB.peerId);
  blocking.close();
  await a.start();
  assert.deepEqual(await a.call('get_feed'), []);
  const denied = await a.command('get_wall', { authorPeerId: infoB.peerId });
  assert.equal(denied.status, 400);
  assert.equal(denied.value.details, 'Permission denied: No permission to view this wall');
});
