import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.stubGlobal('localStorage', { getItem: () => null, setItem: () => undefined, removeItem: () => undefined });

// The backend as a table of answers; a function answer may throw.
const answers: Record<string, unknown> = {};
const sent: { cmd: string; args: Record<string, unknown> }[] = [];
vi.mock('../src/api/bridge', () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
    sent.push({ cmd, args });
    const a = answers[cmd];
    if (typeof a === 'function') return a(args);
    return a ?? null;
  }),
  listen: vi.fn(async () => () => undefined),
}));

const posts = await import('../src/lib/posts');
const { useWallStore, initialWall } = await import('../src/stores/wallStore');
const { useFeedStore, initialFeed } = await import('../src/features/feed/store/feedStore');
const { useSettingsStore } = await import('../src/stores/settingsStore');
const { feedEntries } = await import('../src/features/feed/lib/feedEntries');
const { handleNetworkEvent } = await import('../src/app/eventBridge');
await import('../src/app/feedEvents');

const fail = (message: string) => () => {
  throw { code: 'X', message };
};
const calls = (cmd: string) => sent.filter((s) => s.cmd === cmd);
const settle = () => new Promise((r) => setTimeout(r, 0));
const hash = (c: string) => c.repeat(64);
const post = (postId: string, createdAt: number, contentType = 'text', contentText: string | null = postId) => ({
  postId, authorPeerId: 'me', contentType, contentText, visibility: 'contacts', lamportClock: 1, createdAt, updatedAt: createdAt, deletedAt: null, isLocal: true,
});
const feedPost = (postId: string, createdAt: number, authorDisplayName: string | null = 'Ann', authorPeerId = 'peerA') => ({
  postId, authorPeerId, authorDisplayName, contentType: 'text', contentText: postId, visibility: 'public' as const, lamportClock: 1, createdAt, updatedAt: createdAt, isLocal: false,
});
const media = (mediaHash: string, mediaType = 'image', fileName = 'a.png') => ({
  id: 1, postId: 'p', mediaHash, mediaType, mimeType: mediaType === 'video' ? 'video/mp4' : 'image/png', fileName, fileSize: 3, width: null, height: null, durationSeconds: null, sortOrder: 0,
});

beforeEach(() => {
  for (const k of Object.keys(answers)) delete answers[k];
  sent.length = 0;
  useWallStore.setState({ ...initialWall });
  useFeedStore.setState(initialFeed());
  useSettingsStore.setState({ defaultVisibility: 'contacts' });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});

describe('post kinds and composer rules', () => {
  it.each([
    ['thought', 'thought'], ['image', 'image'], ['video', 'video'], ['audio', 'audio'],
    ['text', 'post'], ['shared', 'post'], ['poll', 'post'], [null, 'post'],
  ])('stored %s shows as %s', (stored, kind) => expect(posts.wallKind(stored)).toBe(kind));

  it('stores a plain post as text and other kinds by name', () => {
    expect(posts.storedType('post')).toBe('text');
    expect(posts.storedType('thought')).toBe('thought');
  });

  it.each([
    { prev: 'a'.repeat(280), next: 'a'.repeat(281), kind: 'thought', kept: 'a'.repeat(280) },
    { prev: '', next: 'b'.repeat(300), kind: 'thought', kept: 'b'.repeat(280) },
    { prev: '', next: `${'c'.repeat(279)}😀x`, kind: 'thought', kept: 'c'.repeat(279) },
    { prev: '', next: 'b'.repeat(300), kind: 'post', kept: 'b'.repeat(300) },
    // Counted in UTF-16 code units: 140 emoji are 280 units.
    { prev: '', next: '😀'.repeat(140), kind: 'thought', kept: '😀'.repeat(140) },
  ])('a change to $kind is taken only within the limit', ({ prev, next, kind, kept }) =>
    expect(posts.acceptText(prev, next, kind as never)).toBe(kept));

  it.each([
    { text: '  ', kind: 'post', files: 0, problem: 'empty' },
    { text: '', kind: 'image', files: 1, problem: null },
    { text: 'x'.repeat(300), kind: 'thought', files: 0, problem: 'Thoughts must be 280 characters or less' },
    { text: 'x'.repeat(280), kind: 'thought', files: 0, problem: null },
  ])('publishing "$text" as $kind with $files files', ({ text, kind, files, problem }) =>
    expect(posts.publishProblem(text, kind as never, files)).toBe(problem));

  // A type promises its medium.
  it.each([
    { kind: 'image', files: [], problem: 'Add an image to publish an Image post' },
    { kind: 'image', files: [{ type: 'image' }], problem: null },
    { kind: 'video', files: [{ type: 'image' }], problem: 'Add a video to publish a Video post' },
    { kind: 'audio', files: [], problem: 'Add an audio file to publish an Audio post' },
    { kind: 'audio', files: [{ type: 'audio' }], problem: null },
    { kind: 'post', files: [], problem: null },
  ])('a captioned $kind post with $files', ({ kind, files, problem }) =>
    expect(posts.publishProblem('caption', kind as never, files)).toBe(problem));
});

describe('shared posts', () => {
  it.each([
    { comment: '  nice  ', name: 'Ann', original: 'line 1\nline 2', stored: 'nice\n\n[Shared from Ann]\n> line 1\n> line 2' },
    { comment: '   ', name: 'Ann', original: 'hi', stored: '[Shared from Ann]\n> hi' },
    { comment: '', name: 'A]n\nn', original: '', stored: '[Shared from A n n]' },
  ])('comment "$comment" of $name', ({ comment, name, original, stored }) => {
    const text = posts.sharedText(comment, { authorName: name, originalContent: original });
    expect(text).toBe(stored);
    const back = posts.parseShared(text)!;
    expect(back.comment).toBe(comment.trim());
    expect(back.shared.originalContent).toBe(original);
  });

  it.each(['plain text', 'a [Shared from X] b', 'x\n\n[Shared from X]\nnot quoted', '[Shared from X'])('"%s" is no share', (t) =>
    expect(posts.parseShared(t)).toBeNull());

  it.each([
    { original: 'contacts', chosen: 'public', share: 'contacts' },
    { original: 'contacts', chosen: 'contacts', share: 'contacts' },
    { original: 'public', chosen: 'contacts', share: 'contacts' },
    { original: 'public', chosen: 'public', share: 'public' },
    { original: undefined, chosen: 'public', share: 'public' },
  ] as const)('a $original post shared with default $chosen is $share', ({ original, chosen, share }) =>
    expect(posts.shareVisibility(original, chosen)).toBe(share));
});

describe('ages', () => {
  const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
  const min = 60000;
  const hour = 60 * min;
  const day = 24 * hour;
  // The wall and the feed word an age with this one function.
  it.each([
    [now - 30 * 1000, 'Just now'],
    [now - 59 * min, '59m ago'],
    [now - 2 * hour, '2h ago'],
    [now - day, '1d ago'],
    [now + hour, 'Just now'],
  ])('at %d', (t, shown) => {
    expect(posts.formatTimeAgo(t, now)).toBe(shown);
  });

  it('shows the date after a week, with the year only when it differs', () => {
    expect(posts.formatTimeAgo(new Date(2026, 2, 5).getTime(), now)).toBe('Mar 5');
    expect(posts.formatTimeAgo(new Date(2024, 2, 5).getTime(), now)).toBe('Mar 5, 2024');
  });

  it.each([
    [59, 'Just now'], [60, '1m ago'], [3600, '1h ago'], [86400, '1d ago'], [-30, 'Just now'],
  ])('a board post %i s old', (age, shown) => expect(posts.formatRelativeTime((now - age * 1000) / 1000, now)).toBe(shown));
});

describe('pages', () => {
  const key = (x: { t: number; id: string }) => x;
  const e = (t: number, id: string) => ({ t, id });
  it('a newest page replaces what it covers and keeps older pages behind it', () => {
    const held = [e(9, 'i'), e(8, 'h'), e(5, 'e'), e(4, 'd')];
    // "h" was deleted, "j" is new; "e" and "d" are older than the page.
    const page = [e(10, 'j'), e(9, 'i'), e(6, 'f')];
    expect(posts.mergeNewestPage(held, page, key).map((x) => x.id)).toEqual(['j', 'i', 'f', 'e', 'd']);
    // Three of fifty asked for: nothing older is left, so "e" and "d" are gone.
    expect(posts.mergeNewestPage(held, page, key, 50).map((x) => x.id)).toEqual(['j', 'i', 'f']);
    expect(posts.mergeNewestPage(held, page, key, 3).map((x) => x.id)).toEqual(['j', 'i', 'f', 'e', 'd']);
  });

  it('an older page adds only what is not held', () => {
    expect(posts.appendOlderPage([e(3, 'c')], [e(3, 'c'), e(2, 'b')], (x) => x.id).map((x) => x.id)).toEqual(['c', 'b']);
  });
});

describe('wall store', () => {
  it('resolves media once per hash and drops what cannot be shown', async () => {
    const [good, video, missing] = [hash('a'), hash('b'), hash('c')];
    answers.get_my_posts = [post('p1', 20, 'image'), post('p2', 10, 'shared', 'hey\n\n[Shared from Bo]\n> orig'), post('p3', 5, 'video')];
    answers.get_post_media = (a: { postId: string }) => {
      if (a.postId === 'p1') return [media(good), media('../../etc/passwd'), media(missing)];
      if (a.postId === 'p3') return [media(video, 'video', 'v.mp4')];
      throw { message: 'no media' };
    };
    answers.get_media_url = (a: { hash: string }) => {
      if (a.hash === good) return 'data:image/png;base64,AA==';
      if (a.hash === video) return 'data:video/mp4;base64,AA==';
      throw { message: `Media file not found for hash: ${a.hash}` };
    };
    await useWallStore.getState().loadPosts();
    await useWallStore.getState().loadPosts();
    const [p1, p2, p3] = useWallStore.getState().posts;
    // Shown through object addresses, one per hash.
    expect(p1.media).toEqual([{ type: 'image', url: expect.stringMatching(/^blob:/), name: 'a.png', hash: good }]);
    expect(p2).toMatchObject({ contentType: 'post', content: 'hey', sharedFrom: { authorName: 'Bo', originalContent: 'orig' } });
    expect(p2.media).toBeUndefined();
    expect(p3.media).toEqual([{ type: 'video', url: expect.stringMatching(/^blob:/), name: 'v.mp4', hash: video }]);
    expect(calls('get_media_url').map((c) => c.args.hash).filter((h) => h === good)).toHaveLength(1);
    expect(calls('get_media_url').some((c) => c.args.hash === '../../etc/passwd')).toBe(false);
  });

  it('a failed first load keeps the backend text; a later failure keeps the posts', async () => {
    answers.get_my_posts = fail('Identity is locked');
    await useWallStore.getState().loadPosts();
    expect(useWallStore.getState()).toMatchObject({ loaded: false, loadError: 'Identity is locked', isLoading: false });
    answers.get_my_posts = [post('p1', 1)];
    await useWallStore.getState().loadPosts();
    answers.get_my_posts = fail('gone');
    await useWallStore.getState().loadPosts();
    expect(useWallStore.getState().posts.map((p) => p.postId)).toEqual(['p1']);
    expect(useWallStore.getState().loaded).toBe(true);
  });

  it('pages older posts by time and id until a short page', async () => {
    answers.get_my_posts = (a: { beforeId?: string }) =>
      a.beforeId ? [post('older', 3)] : Array.from({ length: 50 }, (_, i) => post(`n${String(99 - i).padStart(2, '0')}`, 100 - i));
    await useWallStore.getState().loadPosts();
    expect(useWallStore.getState().hasMore).toBe(true);
    await useWallStore.getState().loadOlderPosts();
    expect(calls('get_my_posts')[1].args).toEqual({ limit: 50, beforeTimestamp: 51, beforeId: 'n50' });
    expect(useWallStore.getState()).toMatchObject({ hasMore: false });
    expect(useWallStore.getState().posts).toHaveLength(51);
    // A reload keeps the older page.
    await useWallStore.getState().loadPosts();
    expect(useWallStore.getState().posts).toHaveLength(51);
  });

  it('publishes with the chosen visibility; a failing attachment leaves the post and the others', async () => {
    useSettingsStore.setState({ defaultVisibility: 'public' });
    answers.create_post = { postId: 'new', createdAt: 7 };
    answers.store_media_bytes = (a: { mimeType: string }) => {
      if (a.mimeType === 'video/mp4') throw { message: 'disk full' };
      return hash('d');
    };
    const png = new Blob([new Uint8Array([1, 2, 3])], { type: 'image/png' });
    const untyped = new Blob([new Uint8Array([4])]);
    const progress: string[] = [];
    await useWallStore.getState().createPost('hello', 'image', [
      { type: 'video', url: 'blob:v', name: 'v.mp4', file: untyped },
      { type: 'image', url: 'blob:i', name: '', file: png },
    ], (done, total) => progress.push(`${done}/${total}`));
    expect(calls('create_post')[0].args).toEqual({ contentType: 'image', contentText: 'hello', visibility: 'public' });
    expect(calls('add_post_media').map((c) => c.args.params)).toEqual([
      { postId: 'new', mediaHash: hash('d'), mediaType: 'image', mimeType: 'image/png', fileName: 'media-1', fileSize: 3, width: null, height: null, durationSeconds: null, sortOrder: 1 },
    ]);
    expect(progress).toEqual(['0/2', '1/2', '2/2']);
    expect(useWallStore.getState().posts[0]).toMatchObject({ postId: 'new', timestamp: 7000, visibility: 'public', media: [{ url: 'blob:v' }, { url: 'blob:i' }] });
    await settle();
    expect(calls('sync_wall_to_relay')).toHaveLength(1);
  });

  it('a failed publish adds nothing and tells the caller', async () => {
    answers.create_post = fail('Identity is locked');
    await expect(useWallStore.getState().createPost('x')).rejects.toMatchObject({ message: 'Identity is locked' });
    expect(useWallStore.getState().posts).toEqual([]);
  });

  it('shares with the original quoted, and an edit of a share keeps it', async () => {
    answers.create_post = { postId: 's', createdAt: 1 };
    await useWallStore.getState().shareToWall('  ', { authorName: 'Bo', authorPeerId: 'p', originalContent: 'orig' });
    expect(calls('create_post')[0].args).toEqual({ contentType: 'shared', contentText: '[Shared from Bo]\n> orig', visibility: 'contacts' });
    await useWallStore.getState().updatePost('s', 'now with words');
    expect(calls('update_post')[0].args).toEqual({ postId: 's', contentText: 'now with words\n\n[Shared from Bo]\n> orig' });
    expect(useWallStore.getState().posts[0].content).toBe('now with words');
  });

  it('a share carries the pictures of the post it shares under the same hashes', async () => {
    answers.create_post = { postId: 's', createdAt: 1 };
    const rows = [media(hash('a'), 'image', 'sunset.png'), media('not-a-hash'), { ...media(hash('b'), 'video', 'clip.mp4'), sortOrder: 2 }];
    answers.get_post_media = (a: { postId: string }) => (a.postId === 'orig' ? rows : []);
    answers.add_post_media = (a: { params: { mediaHash: string } }) => {
      if (a.params.mediaHash === hash('b')) throw { code: 'X', message: 'no' };
      return 1;
    };
    answers.get_media_url = (a: { hash: string }) => `data:image/png;base64,${a.hash.slice(0, 4)}`;
    await useWallStore.getState().shareToWall('look', { authorName: 'Bo', authorPeerId: 'p', originalContent: 'Sunset', postId: 'orig' });
    expect(calls('add_post_media').map((c) => c.args.params)).toEqual([
      expect.objectContaining({ postId: 's', mediaHash: hash('a'), mediaType: 'image', mimeType: 'image/png', fileName: 'sunset.png', sortOrder: 0 }),
      expect.objectContaining({ postId: 's', mediaHash: hash('b'), mediaType: 'video', sortOrder: 1 }),
    ]);
    const entry = useWallStore.getState().posts[0];
    expect(entry.content).toBe('look');
    expect(entry.sharedFrom?.originalContent).toBe('Sunset');
    expect(entry.media).toEqual([{ type: 'image', url: expect.stringMatching(/^blob:/), name: 'sunset.png', hash: hash('a') }]);
    // A share made without the original at hand carries none.
    sent.length = 0;
    await useWallStore.getState().shareToWall('', { authorName: 'Bo', originalContent: 'x' });
    expect(calls('add_post_media')).toEqual([]);
    expect(useWallStore.getState().posts[0].media).toBeUndefined();
  });

  it('likes toggle in memory only', () => {
    useWallStore.setState({ posts: [{ ...initialEntry(), likes: 0 }] });
    useWallStore.getState().likePost('e');
    expect(useWallStore.getState().posts[0]).toMatchObject({ liked: true, likes: 1 });
    useWallStore.getState().likePost('e');
    expect(useWallStore.getState().posts[0]).toMatchObject({ liked: false, likes: 0 });
    expect(sent).toEqual([]);
  });

  it('a failed edit or delete leaves the entry and the editor', async () => {
    useWallStore.setState({ posts: [initialEntry()], editingPostId: 'e' });
    answers.update_post = fail('no');
    answers.delete_post = fail('no');
    await expect(useWallStore.getState().updatePost('e', 'new')).rejects.toBeTruthy();
    await expect(useWallStore.getState().deletePost('e')).rejects.toBeTruthy();
    expect(useWallStore.getState()).toMatchObject({ editingPostId: 'e', posts: [{ content: 'old' }] });
  });
});

function initialEntry() {
  return { postId: 'e', content: 'old', contentType: 'post' as const, timestamp: 1, likes: 0, comments: 0, liked: false, authorPeerId: '', visibility: 'contacts', lamportClock: 0 };
}

describe('feed store', () => {
  it('loads the feed, its comment counts and asks for missing media', async () => {
    answers.get_feed = [feedPost('a', 2), feedPost('b', 1)];
    answers.get_comment_counts = [{ postId: 'a', count: 3 }];
    await useFeedStore.getState().loadFeed();
    await settle();
    expect(useFeedStore.getState().commentCounts).toEqual({ a: 3 });
    expect(calls('get_comment_counts')[0].args).toEqual({ postIds: ['a', 'b'] });
    expect(calls('preload_missing_media')).toHaveLength(1);
  });

  it('a failed refresh keeps the feed and tells the caller; a relay sync never overlaps', async () => {
    useFeedStore.setState({ feedItems: [feedPost('kept', 1)], loaded: true });
    answers.sync_feed = fail('Network not initialized');
    await expect(useFeedStore.getState().refreshFeed()).rejects.toMatchObject({ message: 'Network not initialized' });
    expect(calls('get_feed')).toHaveLength(0);

    let release!: () => void;
    answers.sync_feed_from_relay = () => new Promise<number>((r) => (release = () => r(1)));
    answers.get_feed = [feedPost('new', 2)];
    const first = useFeedStore.getState().syncFromRelay();
    await useFeedStore.getState().syncFromRelay();
    expect(calls('sync_feed_from_relay')).toHaveLength(1);
    release();
    await first;
    expect(useFeedStore.getState()).toMatchObject({ isSyncingRelay: false });
    // The short page is the whole feed: "kept" is no longer in it.
    expect(useFeedStore.getState().feedItems.map((p) => p.postId)).toEqual(['new']);

    answers.sync_feed_from_relay = fail('No relay connected. Please connect to a relay first.');
    await useFeedStore.getState().syncFromRelay();
    expect(useFeedStore.getState().isSyncingRelay).toBe(false);
  });

  it('a deleted post leaves at once, also from an older page; the contacts are asked by sync_feed', async () => {
    const full = Array.from({ length: 50 }, (_, i) => feedPost(`p${i}`, 100 - i));
    useFeedStore.setState({ feedItems: [...full, feedPost('old', 1)], loaded: true, hasMore: true });
    answers.get_feed = full.filter((p) => p.postId !== 'p3');
    handleNetworkEvent({ type: 'content_deleted', peer_id: 'peerA', post_id: 'old' });
    expect(useFeedStore.getState().feedItems.map((p) => p.postId)).not.toContain('old');
    handleNetworkEvent({ type: 'content_deleted', peer_id: 'peerA', post_id: 'p3' });
    await settle();
    expect(useFeedStore.getState().feedItems.map((p) => p.postId)).toEqual(full.filter((p) => p.postId !== 'p3').map((p) => p.postId));

    answers.sync_feed = fail('Network not initialized');
    await useFeedStore.getState().syncFromContacts();
    expect(calls('sync_feed')).toHaveLength(1);
  });

  it('loads older pages by time and id', async () => {
    answers.get_feed = (a: { beforeId?: string }) => (a.beforeId ? [feedPost('old', 1)] : Array.from({ length: 50 }, (_, i) => feedPost(`p${i}`, 100 - i)));
    await useFeedStore.getState().loadFeed();
    await useFeedStore.getState().loadOlder();
    expect(calls('get_feed')[1].args).toEqual({ limit: 50, beforeTimestamp: 51, beforeId: 'p49' });
    expect(useFeedStore.getState()).toMatchObject({ hasMore: false });
  });

  it('comments load once per opening, again after a failure, and counts follow add and delete', async () => {
    answers.get_comments = fail('busy');
    useFeedStore.getState().toggleComments('p');
    await settle();
    useFeedStore.getState().toggleComments('p');
    answers.get_comments = [];
    useFeedStore.getState().toggleComments('p');
    await settle();
    useFeedStore.getState().toggleComments('p');
    useFeedStore.getState().toggleComments('p');
    expect(calls('get_comments')).toHaveLength(2);

    answers.add_comment = (a: { content: string }) => ({ id: 1, commentId: 'c1', postId: 'p', authorPeerId: 'me', authorName: 'Me', content: a.content, createdAt: 1, deletedAt: null });
    await useFeedStore.getState().addComment('p', 'hi');
    expect(useFeedStore.getState().commentCounts.p).toBe(1);
    answers.delete_comment = true;
    await useFeedStore.getState().deleteComment('p', 'c1');
    await useFeedStore.getState().deleteComment('p', 'c1');
    expect(useFeedStore.getState().commentCounts.p).toBe(0);
    expect(useFeedStore.getState().comments.p).toEqual([]);

    answers.add_comment = fail('Comment content cannot be empty');
    await expect(useFeedStore.getState().addComment('p', ' ')).rejects.toBeTruthy();
    expect(useFeedStore.getState().commentCounts.p).toBe(0);
  });

  it('relay wall posts and fetched content reload the feed, a burst once more after the reload under way', async () => {
    answers.get_feed = [];
    for (const type of ['content_fetched', 'wall_posts_received', 'media_fetched']) handleNetworkEvent({ type, media_hash: hash('e') });
    await settle();
    await settle();
    expect(calls('get_feed')).toHaveLength(2);
    handleNetworkEvent({ type: 'content_fetched', peer_id: 'peerA', post_id: 'p' });
    await settle();
    expect(calls('get_feed')).toHaveLength(3);
  });
});

describe('feed cards', () => {
  it('name authors by their post, then by contact, else Unknown, newest first', () => {
    const items = [feedPost('a', 1, null, 'peerC'), feedPost('b', 3, null, 'peerX'), feedPost('c', 2, 'Own Name', 'peerC')];
    const entries = feedEntries(items, { a: 2 }, [{ peerId: 'peerC', displayName: 'Contact C' }]);
    expect(entries.map((e) => [e.postId, e.author.name, e.comments])).toEqual([
      ['b', 'Unknown', 0], ['c', 'Own Name', 0], ['a', 'Contact C', 2],
    ]);
  });

  it('a share shows its comment apart from the post it shares; other text stays as it is', () => {
    const share = (contentType: string, contentText: string) => ({ ...feedPost('s', 1), contentType, contentText });
    const [shared] = feedEntries([share('shared', 'so good\n\n[Shared from Ann]\n> Sunset\n> at sea')], {}, []);
    expect([shared.content, shared.shared]).toEqual(['so good', { authorName: 'Ann', originalContent: 'Sunset\nat sea' }]);
    const [plain] = feedEntries([share('text', '[Shared from Ann]\n> Sunset')], {}, []);
    expect([plain.content, plain.shared]).toEqual(['[Shared from Ann]\n> Sunset', undefined]);
    const [odd] = feedEntries([share('shared', 'no marker here')], {}, []);
    expect([odd.content, odd.shared]).toEqual(['no marker here', undefined]);
  });
});
