import { useEffect, useRef, useState } from 'react';
import toast from 'react-hot-toast';

import { errorDetail } from '../../../api';
import { Button, Spinner } from '../../../components/Button';
import { RefreshIcon, UserGroupIcon } from '../../../components/icons';
import { useBoardsStore } from '../store/boardsStore';
import { useUnlockedIdentity } from '../../../stores/identityStore';
import { VirtualList } from '../../../components/posts/VirtualList';
import { shortPeerId } from '../../../lib/names';
import { BoardComposer, BoardPostCard, BoardTabs, CommunityListItem, JoinCommunityForm } from './BoardParts';

// Community boards on relays: join, choose a community and a board, read,
// post and delete own posts.
export function BoardsView() {
  const s = useBoardsStore();
  const me = useUnlockedIdentity()?.peerId ?? '';
  const scroller = useRef<HTMLDivElement>(null);
  const store = useBoardsStore.getState;
  const [draft, setDraft] = useState('');

  useEffect(() => {
    useBoardsStore.getState().clearJoinProblem();
    void useBoardsStore.getState().loadCommunities();
  }, []);

  const join = (address: string) => store().joinCommunity(address);
  const leave = async (relayPeerId: string) => {
    try {
      await store().leaveCommunity(relayPeerId);
      toast.success('Left community');
    } catch (err) {
      toast.error(`Failed to leave community: ${errorDetail(err)}`);
    }
  };
  const submit = async (text: string) => {
    await store().submitPost(text);
    toast.success('Post submitted');
  };
  const remove = async (postId: string) => {
    try {
      await store().deletePost(postId);
      toast.success('Delete requested');
    } catch (err) {
      toast.error(`Failed to delete post: ${errorDetail(err)}`);
    }
  };

  // A failed first load is not an empty list.
  if (s.loadError && s.communities.length === 0 && !s.isLoading && !s.activeCommunity) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 px-6 text-center" role="alert">
        <p className="text-sm text-error-text">{s.loadError}</p>
        <button
          type="button"
          onClick={() => void useBoardsStore.getState().loadCommunities()}
          className="rounded-lg bg-surface-2 px-3 py-1.5 text-sm font-medium text-fg"
        >
          Retry
        </button>
      </div>
    );
  }

  if (s.communities.length === 0 && !s.isLoading && !s.activeCommunity) {
    return (
      <div className="flex h-full flex-col">
        <header className="border-b border-subtle px-6 py-5">
          <h1 className="text-2xl font-bold text-fg">Community Boards</h1>
          <p className="text-sm text-fg-secondary">Join a relay community to see boards and posts</p>
        </header>
        <div className="flex flex-1 flex-col items-center justify-center gap-4 px-6 text-center">
          <span className="flex h-16 w-16 items-center justify-center rounded-2xl bg-surface-1 text-fg-secondary">
            <UserGroupIcon size={32} />
          </span>
          <h2 className="text-xl font-semibold text-fg">Join a Community</h2>
          <p className="max-w-md text-sm text-fg-secondary">
            Communities are hosted on relay servers. Enter a relay address to join and start browsing boards.
          </p>
          {s.error && (
            <p role="alert" className="max-w-md break-words text-sm text-error-text">
              {s.error}
            </p>
          )}
          <div className="w-full max-w-lg">
            <JoinCommunityForm onJoin={join} address={draft} setAddress={setDraft} />
          </div>
        </div>
      </div>
    );
  }

  const community = s.activeCommunity;
  let main;
  if (!community) {
    main = <p className="py-16 text-center text-fg-secondary">Select a community to browse boards</p>;
  } else {
    main = (
      <div className="space-y-4">
        <BoardTabs boards={s.boards} active={s.activeBoard} onSelect={(b) => void store().selectBoard(b)} />
        {s.error && (
          <p role="alert" className="break-words rounded-xl border border-error/40 bg-error/10 px-4 py-3 text-sm text-error-text">
            {s.error}
          </p>
        )}
        {s.activeBoard && <BoardComposer onSubmit={submit} />}
        {s.boardPosts.length === 0 && !s.isLoading ? (
          <p className="py-8 text-center text-fg-secondary">{s.activeBoard ? 'No posts yet. Be the first to post!' : 'No boards available.'}</p>
        ) : (
          <VirtualList
            label="Board posts"
            items={s.boardPosts}
            itemKey={(p) => p.postId}
            scroller={scroller}
            loadingMore={s.loadingOlder}
            onNearEnd={() => void store().loadOlderPosts()}
            render={(p) => <BoardPostCard post={p} own={p.authorPeerId === me && me !== ''} onDelete={() => void remove(p.postId)} />}
          />
        )}
        {s.isLoading && (
          <div role="status" aria-label="Loading" className="flex justify-center py-4 text-fg-secondary">
            <Spinner className="h-5 w-5" />
          </div>
        )}
      </div>
    );
  }

  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-3 border-b border-subtle px-6 py-5">
        <div className="min-w-0 flex-1">
          <h1 className="text-2xl font-bold text-fg">Community Boards</h1>
          <p className="truncate text-sm text-fg-secondary">
            {community ? community.communityName || shortPeerId(community.relayPeerId) : 'Select a community'}
          </p>
        </div>
        {community && s.activeBoard && (
          <Button variant="secondary" disabled={s.isLoading} className="disabled:opacity-60" onClick={() => void store().refreshBoard()}>
            <RefreshIcon size={16} /> {s.isLoading ? 'Syncing...' : 'Refresh'}
          </Button>
        )}
      </header>
      <div className="border-b border-subtle px-6 py-3">
        <JoinCommunityForm onJoin={join} address={draft} setAddress={setDraft} />
      </div>
      <div className="flex min-h-0 flex-1">
        <aside className="w-64 shrink-0 overflow-y-auto border-r border-subtle p-3" aria-label="Communities">
          <h2 className="px-2 pb-2 text-xs font-semibold uppercase tracking-wide text-fg-secondary">Communities</h2>
          <ul className="space-y-1">
            {s.communities.map((c) => (
              <CommunityListItem
                key={c.relayPeerId}
                community={c}
                active={c.relayPeerId === community?.relayPeerId}
                joinError={s.joinErrors[c.relayPeerId] ?? null}
                joining={s.joining.includes(c.relayPeerId)}
                onSelect={() => void store().selectCommunity(c)}
                onLeave={() => void leave(c.relayPeerId)}
              />
            ))}
          </ul>
        </aside>
        <div ref={scroller} className="min-w-0 flex-1 overflow-y-auto px-6 py-4">
          {main}
        </div>
      </div>
    </div>
  );
}
