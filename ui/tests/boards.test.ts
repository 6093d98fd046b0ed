import { beforeEach, describe, expect, it, vi } from 'vitest';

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

// Toasts as the texts shown.
const toasts: string[] = [];
vi.mock('react-hot-toast', () => ({
  default: Object.assign(vi.fn((t: string) => toasts.push(t)), {
    success: vi.fn((t: string) => toasts.push(`success: ${t}`)),
    error: vi.fn((t: string) => toasts.push(`error: ${t}`)),
    dismiss: vi.fn(),
  }),
}));

const { useBoardsStore, initialBoards, chooseBoard, boardAuthor } = await import('../src/features/boards/store/boardsStore');
const { shortPeerId } = await import('../src/lib/names');
const { errorDetail } = await import('../src/api/errors');
const { handleNetworkEvent } = await import('../src/app/eventBridge');
await import('../src/app/boardEvents');

const fail = (message: string) => () => {
  throw { code: 'X', message };
};
const calls = (cmd: string) => sent.filter((s) => s.cmd === cmd);
const settle = () => new Promise((r) => setTimeout(r, 0));
const community = (relayPeerId: string, communityName: string | null = null) => ({ relayPeerId, relayAddress: `/ip4/1.2.3.4/tcp/1/p2p/${relayPeerId}`, communityName, joinedAt: 1, lastSyncAt: null });
const board = (boardId: string, isDefault = false) => ({ boardId, relayPeerId: 'R', name: boardId, description: null, isDefault });
const bpost = (postId: string, createdAt = 1, authorPeerId = 'me') => ({
  postId, boardId: 'b', relayPeerId: 'R', authorPeerId, authorDisplayName: null, authorContactName: null, contentType: 'text', contentText: postId, lamportClock: 1, createdAt,
});
const s = () => useBoardsStore.getState();

beforeEach(() => {
  for (const k of Object.keys(answers)) delete answers[k];
  sent.length = 0;
  toasts.length = 0;
  useBoardsStore.setState({ ...initialBoards });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});

describe('names and choices', () => {
  it.each([
    ['a'.repeat(16), 'a'.repeat(16)],
    ['abcdefgh' + 'x'.repeat(3) + 'uvwxyz', 'abcdefgh...uvwxyz'],
  ])('peer id %s shows as %s', (id, shown) => expect(shortPeerId(id)).toBe(shown));

  it.each([
    { boards: [board('a'), board('b', true)], chosen: 'b' },
    { boards: [board('a'), board('b')], chosen: 'a' },
    { boards: [], chosen: undefined },
  ])('the active board of $boards.length boards', ({ boards, chosen }) => expect(chooseBoard(boards)?.boardId).toBe(chosen));

  // A chosen name never stands alone: a contact shows as ours, anyone else with the short peer id.
  const alice = '12D3KooWAlice000000000000000000000000000000a1b2c3';
  it.each([
    { contact: 'Alice', chosen: 'Mallory', shown: { name: 'Alice', beside: null, initials: 'AL' } },
    { contact: null, chosen: 'Alice', shown: { name: 'Alice', beside: '12D3KooW...a1b2c3', initials: 'AL' } },
    { contact: null, chosen: null, shown: { name: '12D3KooW...a1b2c3', beside: null, initials: '12' } },
    { contact: '', chosen: '', shown: { name: '12D3KooW...a1b2c3', beside: null, initials: '12' } },
  ])('a board author by contact $contact and chosen name $chosen', ({ contact, chosen, shown }) =>
    expect(boardAuthor({ authorPeerId: alice, authorContactName: contact, authorDisplayName: chosen })).toEqual(shown));
});

describe('failure texts', () => {
  it.each([
    [{ code: 'NETWORK_ERROR', message: 'A network error occurred', details: 'Network error: Invalid address: bad' }, 'Invalid address: bad'],
    [{ code: 'VALIDATION_ERROR', message: 'Please check your input', details: 'Validation error: Post not found' }, 'Post not found'],
    [{ code: 'NETWORK_NOT_INITIALIZED', message: 'Network has not been started', details: 'Network not initialized: x' }, 'Network has not been started'],
    [{ code: 'NETWORK_ERROR', message: 'A network error occurred' }, 'A network error occurred'],
    ['Failed to write file', 'Failed to write file'],
  ])('%j reads %s', (err, text) => expect(errorDetail(err)).toBe(text));
});

describe('boards store', () => {
  it('selecting a community loads its boards and the default board\'s posts', async () => {
    answers.get_boards = [board('general'), board('news', true)];
    answers.get_board_posts = [bpost('p1')];
    await s().selectCommunity(community('R'));
    expect(s()).toMatchObject({ activeBoard: { boardId: 'news' }, boardPosts: [{ postId: 'p1' }], isLoading: false, error: null });
    expect(calls('get_board_posts')[0].args).toEqual({ relayPeerId: 'R', boardId: 'news', limit: 50 });
  });

  it('a failed selection leaves the community active without boards and shows the text', async () => {
    answers.get_boards = fail('Database error: locked');
    await s().selectCommunity(community('R'));
    expect(s()).toMatchObject({ activeCommunity: { relayPeerId: 'R' }, boards: [], activeBoard: null, isLoading: false, error: 'Database error: locked' });
  });

  it('leaving the active community clears the selection; leaving another keeps it', async () => {
    useBoardsStore.setState({ activeCommunity: community('R'), activeBoard: board('b'), boards: [board('b')], boardPosts: [bpost('p')] });
    answers.get_communities = [community('R')];
    await s().leaveCommunity('Other');
    expect(s().activeCommunity?.relayPeerId).toBe('R');
    answers.get_communities = [];
    await s().leaveCommunity('R');
    expect(s()).toMatchObject({ activeCommunity: null, activeBoard: null, boards: [], boardPosts: [], communities: [] });
  });

  it('a failed join tells the caller only; a failed submit shows the banner too', async () => {
    answers.join_community = fail('Address must contain peer ID (/p2p/...)');
    await expect(s().joinCommunity('/ip4/1.2.3.4/tcp/1')).rejects.toMatchObject({ message: 'Address must contain peer ID (/p2p/...)' });
    expect(s()).toMatchObject({ error: null, isLoading: false });

    useBoardsStore.setState({ activeCommunity: community('R'), activeBoard: board('b'), boardPosts: [bpost('kept')] });
    answers.submit_board_post = fail('Network not initialized');
    await expect(s().submitPost('hi')).rejects.toBeTruthy();
    expect(s()).toMatchObject({ error: 'Network not initialized', boardPosts: [{ postId: 'kept' }] });
    expect(calls('sync_board')).toHaveLength(0);
  });

  it('a submit syncs the board and reads the cache; a delete drops the post without a reload', async () => {
    useBoardsStore.setState({ activeCommunity: community('R'), activeBoard: board('b') });
    answers.get_board_posts = [bpost('a'), bpost('b')];
    await s().submitPost('hello');
    expect(sent.map((c) => c.cmd)).toEqual(['submit_board_post', 'sync_board', 'get_board_posts']);
    await s().deletePost('a');
    expect(s().boardPosts.map((p) => p.postId)).toEqual(['b']);
    expect(calls('get_board_posts')).toHaveLength(1);
  });

  it('older pages go by time and id; a page for a board no longer shown is dropped', async () => {
    useBoardsStore.setState({ activeCommunity: community('R'), activeBoard: board('b') });
    answers.get_board_posts = (a: { beforeId?: string }) => (a.beforeId ? [bpost('old', 1)] : Array.from({ length: 50 }, (_, i) => bpost(`p${i}`, 100 - i)));
    await s().loadBoardPosts();
    await s().loadOlderPosts();
    expect(calls('get_board_posts')[1].args).toEqual({ relayPeerId: 'R', boardId: 'b', limit: 50, beforeTimestamp: 51, beforeId: 'p49' });
    expect(s().boardPosts).toHaveLength(51);

    let release!: (v: unknown) => void;
    answers.get_board_posts = () => new Promise((r) => (release = r));
    const slow = s().loadBoardPosts();
    useBoardsStore.setState({ activeBoard: board('other'), boardPosts: [] });
    release([bpost('stale')]);
    await slow;
    expect(s().boardPosts).toEqual([]);
  });

  it('board events reload what is shown of that relay; errors of that relay fill the banner', async () => {
    useBoardsStore.setState({ activeCommunity: community('R'), activeBoard: board('b'), boards: [board('b')] });
    answers.get_boards = [board('b')];
    answers.get_board_posts = [];
    handleNetworkEvent({ type: 'board_posts_received', relay_peer_id: 'R', board_id: 'b', post_count: 1 });
    handleNetworkEvent({ type: 'board_posts_received', relay_peer_id: 'X', board_id: 'b', post_count: 1 });
    handleNetworkEvent({ type: 'board_list_received', relay_peer_id: 'R', board_count: 1 });
    handleNetworkEvent({ type: 'community_auto_joined', relay_peer_id: 'Q', relay_address: 'x', community_name: null, board_count: 0 });
    await settle();
    expect(sent.map((c) => c.cmd).sort()).toEqual(['get_board_posts', 'get_boards', 'get_communities']);
    handleNetworkEvent({ type: 'board_sync_error', relay_peer_id: 'R', error: 'invalid type: string, expected a sequence' });
    expect(s().error).toBe('invalid type: string, expected a sequence');
  });

  it('past the cached posts the relay is asked for the page before; its arrival is read from the cache', async () => {
    useBoardsStore.setState({ activeCommunity: community('R'), activeBoard: board('b') });
    let cache = Array.from({ length: 50 }, (_, i) => bpost(`p${i}`, 100 - i));
    answers.get_board_posts = (a: { beforeId?: string }) => {
      if (!a.beforeId) return cache.slice(0, 50);
      const at = cache.findIndex((p) => p.postId === a.beforeId);
      return cache.slice(at + 1, at + 51);
    };
    await s().loadBoardPosts();
    await s().loadOlderPosts();
    expect(calls('sync_board').map((c) => c.args)).toEqual([{ relayPeerId: 'R', boardId: 'b', older: true }]);
    expect(s().olderAsked).toBe(true);
    cache = [...cache, bpost('older', 10)];
    handleNetworkEvent({ type: 'board_posts_received', relay_peer_id: 'R', board_id: 'b', post_count: 1 });
    await settle();
    expect(s().boardPosts.map((p) => p.postId).slice(-1)).toEqual(['older']);
    handleNetworkEvent({ type: 'board_posts_received', relay_peer_id: 'R', board_id: 'b', post_count: 0 });
    await settle();
    expect(s()).toMatchObject({ olderAsked: false, hasMore: false });
    expect(s().boardPosts).toHaveLength(51);
  });

  it('a failed join stays on its community until it is retried or left', async () => {
    answers.join_community = null;
    answers.get_communities = [community('R')];
    await s().joinCommunity('/ip4/1.2.3.4/tcp/1/p2p/R');
    handleNetworkEvent({ type: 'board_sync_error', relay_peer_id: 'R', error: 'Failed to reach relay: timeout' });
    expect(s().joinErrors).toEqual({ R: 'Failed to reach relay: timeout' });
    await s().joinCommunity('/ip4/1.2.3.4/tcp/1/p2p/R');
    expect(s().joinErrors).toEqual({});
    handleNetworkEvent({ type: 'board_sync_error', relay_peer_id: 'R', error: 'Not a relay server' });
    expect(s().joinErrors).toEqual({ R: 'Not a relay server' });
    answers.get_communities = [];
    await s().leaveCommunity('R');
    expect(s().joinErrors).toEqual({});
  });

  it('a join is told as joined only once the relay answers with its boards', async () => {
    answers.join_community = null;
    answers.get_communities = [community('R'), community('S')];
    await s().joinCommunity('/ip4/1.2.3.4/tcp/1/p2p/R');
    expect([toasts, s().joining]).toEqual([[], ['R']]);
    // A community joined by the program itself is no join of the user's.
    handleNetworkEvent({ type: 'board_list_received', relay_peer_id: 'S', board_count: 1 });
    expect(toasts).toEqual([]);
    handleNetworkEvent({ type: 'board_list_received', relay_peer_id: 'R', board_count: 1 });
    handleNetworkEvent({ type: 'board_list_received', relay_peer_id: 'R', board_count: 1 });
    expect([toasts, s().joining]).toEqual([['success: Joined community'], []]);
    // A join the relay refuses says so on its card only.
    await s().joinCommunity('/ip4/1.2.3.4/tcp/1/p2p/S');
    handleNetworkEvent({ type: 'board_sync_error', relay_peer_id: 'S', error: 'Failed to reach relay: protocol not supported by the peer' });
    expect([toasts, s().joining, s().joinErrors]).toEqual([['success: Joined community'], [], { S: 'Failed to reach relay: protocol not supported by the peer' }]);
  });

  it('a failure after a join was answered is no join failure', async () => {
    answers.join_community = null;
    answers.get_communities = [community('R')];
    await s().joinCommunity('/ip4/1.2.3.4/tcp/1/p2p/R');
    handleNetworkEvent({ type: 'board_list_received', relay_peer_id: 'R', board_count: 1 });
    handleNetworkEvent({ type: 'board_sync_error', relay_peer_id: 'R', error: 'invalid type: byte array' });
    // Nor is a failure of a community joined before this run.
    handleNetworkEvent({ type: 'board_sync_error', relay_peer_id: 'S', error: 'Failed to reach relay: timeout' });
    expect(s().joinErrors).toEqual({});
  });
});
