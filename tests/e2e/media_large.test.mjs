// Photos near the largest attachment the page takes, between two friends
// (headless programs on loopback): 9.5 MB, a JPEG head and then noise, so
// that as an array of integers the answer would pass what older readers
// take. Sent in chat, the photo is fetched by the recipient on receipt;
// posted to contacts, the friend's preloader fetches it after a sync. Both
// times the friend's media address, the one the page draws from, serves the
// sender's bytes.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { Instance, stopAll, until } from './lib/instance.mjs';
import { befriend, loopbackAddress } from './lib/chat.mjs';

const instances = [];
after(() => stopAll(instances));

const PHOTO_BYTES = 9_500_000;
// A JPEG start of image and application header, then noise.
const photo = () => Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10]), randomBytes(PHOTO_BYTES - 6)]);

// The bytes behind a "data:" address.
const bytesOf = (url) => {
  const match = /^data:image\/jpeg;base64,(.*)$/s.exec(url);
  assert.ok(match, url.slice(0, 40));
  return Buffer.from(match[1], 'base64');
};

test('a 9.5 MB photo reaches a friend in chat and through a post to contacts', async () => {
  const env = { OSTREL_PUBLIC_RELAYS: '' };
  const a = new Instance({ name: 'large-a', env });
  const b = new Instance({ name: 'large-b', env });
  instances.push(a, b);
  await Promise.all([a.start(), b.start()]);
  const identity = (i, name) => i.call('create_identity', { request: { displayName: name, passphrase: `pass ${name}` } });
  const [infoA, infoB] = await Promise.all([identity(a, 'A'), identity(b, 'B')]);
  await befriend(a, infoB);
  await befriend(b, infoA);
  await a.call('grant_permission', { subjectPeerId: infoB.peerId, capability: 'wall_read' });
  await Promise.all([a.call('start_network'), b.call('start_network')]);
  await b.call('connect_to_peer', { multiaddr: await loopbackAddress(a) });
  await until('connected', async () => (await b.call('get_connected_peers')).some((p) => p.peerId === infoA.peerId));

  // Each photo is stored as the page stores an attachment.
  const store = async (bytes) => {
    const hash = await a.call('store_media_bytes', { data: [...bytes], mimeType: 'image/jpeg' });
    assert.equal(hash, createHash('sha256').update(bytes).digest('hex'));
    return hash;
  };
  const arrives = async (hash, bytes, what) => {
    const fetched = await b.waitForEvent((e) => e.type === 'media_fetched' && e.media_hash === hash, what, { ms: 120_000 });
    assert.equal(fetched.peer_id, infoA.peerId);
    assert.equal(await b.call('has_media', { hash }), true);
    assert.ok(bytesOf(await b.call('get_media_url', { hash })).equals(bytes), what);
  };

  // In chat: fetched by B when the message arrives.
  const chatPhoto = photo();
  const chatHash = await store(chatPhoto);
  await a.call('send_message', { peerId: infoB.peerId, content: `[media:${chatHash}:image/jpeg]`, contentType: 'image' });
  await arrives(chatHash, chatPhoto, 'the chat photo');

  // On the wall, to contacts: B syncs the post and its preloader fetches the photo.
  const postPhoto = photo();
  const postHash = await store(postPhoto);
  const post = await a.call('create_post', { contentType: 'image', contentText: 'big', visibility: 'contacts' });
  await a.call('add_post_media', {
    params: { postId: post.postId, mediaHash: postHash, mediaType: 'image', mimeType: 'image/jpeg', fileName: 'big.jpg',
      fileSize: postPhoto.length },
  });
  assert.equal(await b.call('sync_feed', { limit: 50 }), null);
  await b.waitForEvent((e) => e.type === 'content_fetched' && e.post_id === post.postId, 'the post');
  assert.equal(await b.call('preload_missing_media'), 1);
  await arrives(postHash, postPhoto, 'the posted photo');
  assert.equal(b.networkEvents.filter((e) => e.type === 'media_fetch_failed').length, 0);
});
