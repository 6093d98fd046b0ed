import { useEffect, useRef, useState } from 'react';

import { NewspaperIcon } from '../../../components/icons';
import type { WallKind } from '../../../lib/posts';
import { useContactsStore } from '../../../stores/contactsStore';
import { useUnlockedIdentity } from '../../../stores/identityStore';
import { useWallStore } from '../../../stores/wallStore';
import { CardSkeleton, EmptyState, LoadFailed } from '../../../components/posts/ListStatus';
import { VirtualList } from '../../../components/posts/VirtualList';
import { FILTERS } from '../../../components/posts/kinds';
import { WallComposer } from './WallComposer';
import { WallPostCard } from './WallPostCard';

// The user's own posts, newest first, with the composer and the kind filter.
export function WallView() {
  const identity = useUnlockedIdentity();
  const posts = useWallStore((s) => s.posts);
  const isLoading = useWallStore((s) => s.isLoading);
  const loaded = useWallStore((s) => s.loaded);
  const loadError = useWallStore((s) => s.loadError);
  const loadingOlder = useWallStore((s) => s.loadingOlder);
  const [filter, setFilter] = useState<'all' | WallKind>('all');
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const name = identity?.displayName || 'You';

  useEffect(() => {
    if (identity) void useWallStore.getState().loadPosts();
  }, [identity]);
  // A share names its author only; the contacts tell whose colour that is.
  useEffect(() => {
    const contacts = useContactsStore.getState();
    if (!contacts.loaded && !contacts.isLoading) void contacts.refreshContacts();
  }, []);

  const shown = filter === 'all' ? posts : posts.filter((p) => p.contentType === filter);
  const filterLabel = FILTERS.find((f) => f.id === filter)!.label;

  let list;
  if (!loaded && loadError) {
    list = <LoadFailed what="your posts" message={loadError} onRetry={() => void useWallStore.getState().loadPosts()} />;
  } else if (!loaded || (isLoading && posts.length === 0)) {
    list = <CardSkeleton label="Loading posts..." />;
  } else if (shown.length === 0) {
    list =
      filter === 'all' ? (
        <EmptyState Icon={NewspaperIcon} title="No posts yet" text="Share your first post with your contacts. Your posts are stored locally and shared peer-to-peer." />
      ) : (
        <EmptyState Icon={NewspaperIcon} title={`No ${filterLabel.toLowerCase()} yet`} text="Try creating one using the composer above, or switch to a different filter." />
      );
  } else {
    list = (
      <VirtualList
        label="My posts"
        items={shown}
        itemKey={(p) => p.postId}
        scroller={scroller}
        loadingMore={loadingOlder}
        onNearEnd={() => void useWallStore.getState().loadOlderPosts()}
        render={(p) => (
          <WallPostCard post={p} name={name} menuOpen={menuFor === p.postId} onMenu={(open) => setMenuFor(open ? p.postId : null)} />
        )}
      />
    );
  }

  return (
    <div ref={scroller} className="h-full overflow-y-auto">
      <div className="mx-auto max-w-2xl space-y-5 px-4 py-6">
        <header>
          <h1 className="text-2xl font-bold text-fg">My Wall</h1>
          <p className="text-sm text-fg-secondary">Your posts, stored on this device</p>
        </header>
        <WallComposer name={name} />
        <div className="flex flex-wrap items-center gap-2" role="radiogroup" aria-label="Filter">
          <span className="text-sm text-fg-secondary">Filter:</span>
          {FILTERS.map((f) => (
            <button
              key={f.id}
              type="button"
              role="radio"
              aria-checked={filter === f.id}
              onClick={() => setFilter(f.id)}
              className={`rounded-full border px-3 py-1 text-sm ${filter === f.id ? 'border-primary bg-primary/10 text-primary-text' : 'border-subtle text-fg-secondary hover:bg-surface-2'}`}
            >
              {f.label}
            </button>
          ))}
        </div>
        {list}
      </div>
    </div>
  );
}
