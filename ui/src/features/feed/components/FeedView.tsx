import { useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import toast from 'react-hot-toast';

import { errorDetail } from '../../../api';
import { useConnectionState } from '../../../app/ConnectionBanner';
import { Button, Spinner } from '../../../components/Button';
import { BookmarkIcon, BubbleIcon, GridIcon, HeartIcon, RefreshIcon, UploadIcon } from '../../../components/icons';
import { getInitials } from '../../../lib/names';
import { formatTimeAgo } from '../../../lib/posts';
import { useContactsStore } from '../../../stores/contactsStore';
import { useFeedStore } from '../store/feedStore';
import { useIdentityStore } from '../../../stores/identityStore';
import { ACCENT_GRADIENT } from '../../../components/posts/kinds';
import { PostCardHeader } from '../../../components/posts/PostCardHeader';
import { SharedBand, SharedOriginal } from '../../../components/posts/SharedOriginal';
import { PeerAvatar } from '../../../components/PeerAvatar';
import { CardSkeleton, EmptyState, LoadFailed } from '../../../components/posts/ListStatus';
import { VirtualList } from '../../../components/posts/VirtualList';
import { CommentsSection } from './CommentsSection';
import { feedEntries, type FeedEntry } from '../lib/feedEntries';
import { FeedMedia } from './FeedMedia';
import { FeedPostMenu } from './FeedPostMenu';
import { ShareToWallDialog } from './ShareToWallDialog';

export const RELAY_SYNC_MS = 30_000;
const EMPTY: never[] = [];

function FeedCard({ entry, menuOpen, onMenu, onShare }: { entry: FeedEntry; menuOpen: boolean; onMenu(open: boolean): void; onShare(): void }) {
  const expanded = useFeedStore((s) => s.expandedComments.has(entry.postId));
  const comments = useFeedStore((s) => s.comments[entry.postId] ?? EMPTY);
  const loading = useFeedStore((s) => s.loadingComments.has(entry.postId));
  const peerId = useIdentityStore((s) => (s.state.status === 'unlocked' || s.state.status === 'locked' ? s.state.identity.peerId : ''));
  const store = useFeedStore.getState;
  const action = 'inline-flex items-center gap-1.5 rounded-lg px-2 py-1 hover:bg-surface-2';
  return (
    <div className="space-y-3 rounded-2xl border border-subtle bg-elevated p-5" data-testid="feed-card">
      {entry.shared && <SharedBand shared={entry.shared} />}
      <PostCardHeader
        name={entry.author.name}
        avatar={<PeerAvatar peerId={entry.author.peerId} name={entry.author.name} avatarHash={entry.author.avatarHash} />}
        badge={<span className="rounded-full bg-success/15 px-2 py-0.5 text-xs font-medium text-success-text">P2P</span>}
        timestamp={entry.timestamp}
        menuLabel={`Options for the post of ${entry.author.name}`}
        menuOpen={menuOpen}
        onMenu={onMenu}
        menu={
          <FeedPostMenu
            isOpen={menuOpen}
            onClose={() => onMenu(false)}
            onHide={() => toast('Hiding posts coming soon!')}
            onSnooze={() => toast('Snoozing contacts coming soon!')}
            authorName={entry.author.name}
          />
        }
      />
      {entry.content && <p className="whitespace-pre-wrap break-words text-fg">{entry.content}</p>}
      {entry.shared ? (
        <SharedOriginal shared={entry.shared}>
          <FeedMedia postId={entry.postId} />
        </SharedOriginal>
      ) : (
        <FeedMedia postId={entry.postId} />
      )}
      <div className="flex items-center gap-4 border-t border-subtle pt-3 text-sm text-fg-secondary">
        <button type="button" aria-label="Like, 0 likes" onClick={() => toast('Likes coming soon!')} className={action}>
          <HeartIcon size={18} /> 0
        </button>
        <button
          type="button"
          aria-expanded={expanded}
          onClick={() => store().toggleComments(entry.postId)}
          className={`${action} ${expanded ? 'text-primary-text' : ''}`}
        >
          <BubbleIcon size={18} /> {entry.comments > 0 ? `Comments (${entry.comments})` : 'Comment'}
        </button>
        <button type="button" onClick={onShare} className={action}>
          <UploadIcon size={18} /> Share
        </button>
        <button type="button" onClick={() => toast('Saving posts coming soon!')} className={`${action} ml-auto`}>
          <BookmarkIcon size={18} /> Save
        </button>
      </div>
      {expanded && (
        <CommentsSection
          postId={entry.postId}
          comments={comments}
          isLoading={loading}
          onAddComment={(id, text) => store().addComment(id, text)}
          onDeleteComment={(id, commentId) => store().deleteComment(id, commentId)}
          currentPeerId={peerId}
          formatTime={(ms) => formatTimeAgo(ms)}
          initials={getInitials}
        />
      )}
    </div>
  );
}

// Contacts' posts, newest first, kept fresh from the relay while shown.
export function FeedView() {
  const feedItems = useFeedStore((s) => s.feedItems);
  const counts = useFeedStore((s) => s.commentCounts);
  const loaded = useFeedStore((s) => s.loaded);
  const loadError = useFeedStore((s) => s.loadError);
  const syncing = useFeedStore((s) => s.isSyncingRelay);
  const loadingOlder = useFeedStore((s) => s.loadingOlder);
  const contacts = useContactsStore((s) => s.contacts);
  const connection = useConnectionState();
  const navigate = useNavigate();
  const [refreshing, setRefreshing] = useState(false);
  const [tab, setTab] = useState<'all' | 'saved'>('all');
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [sharing, setSharing] = useState<FeedEntry | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const entries = useMemo(() => feedEntries(feedItems, counts, contacts), [feedItems, counts, contacts]);

  useEffect(() => {
    void useFeedStore.getState().loadFeed();
    void useContactsStore.getState().loadContacts();
  }, []);

  // The sync timer (relays and connected contacts) runs only while the link
  // to the backend is up.
  useEffect(() => {
    if (connection !== 'connected') return;
    const sync = () => {
      void useFeedStore.getState().syncFromRelay();
      void useFeedStore.getState().syncFromContacts();
    };
    sync();
    const timer = setInterval(sync, RELAY_SYNC_MS);
    return () => clearInterval(timer);
  }, [connection]);

  const refresh = async () => {
    setRefreshing(true);
    const [peers] = await Promise.allSettled([useFeedStore.getState().refreshFeed(), useFeedStore.getState().syncFromRelay()]);
    setRefreshing(false);
    if (peers.status === 'fulfilled') toast.success('Feed refreshed!');
    else toast.error(`Failed to refresh feed: ${errorDetail(peers.reason)}`);
  };

  let list;
  if (tab === 'saved') {
    list = (
      <EmptyState Icon={BookmarkIcon} title="No saved posts" text="Save posts from your feed to view them here later.">
        <Button variant="secondary" onClick={() => setTab('all')}>
          Browse Feed
        </Button>
      </EmptyState>
    );
  } else if (!loaded && loadError) {
    list = <LoadFailed what="the feed" message={loadError} onRetry={() => void useFeedStore.getState().loadFeed()} />;
  } else if (!loaded) {
    list = <CardSkeleton label="Loading feed..." />;
  } else if (entries.length === 0) {
    list = (
      <EmptyState
        Icon={GridIcon}
        title="Your feed is empty"
        text="When your contacts share posts and grant you permission to view them, they'll appear here."
      >
        <Button variant="secondary" onClick={() => navigate('/network')}>
          Find Contacts
        </Button>
      </EmptyState>
    );
  } else {
    list = (
      <VirtualList
        label="Feed"
        items={entries}
        itemKey={(e) => e.postId}
        scroller={scroller}
        loadingMore={loadingOlder}
        onNearEnd={() => void useFeedStore.getState().loadOlder()}
        render={(e) => (
          <FeedCard entry={e} menuOpen={menuFor === e.postId} onMenu={(open) => setMenuFor(open ? e.postId : null)} onShare={() => setSharing(e)} />
        )}
      />
    );
  }

  const tabClass = (on: boolean) => `flex flex-1 items-center justify-center gap-2 rounded-xl py-2 text-sm font-medium ${on ? 'text-white' : 'text-fg-secondary hover:bg-surface-2'}`;
  return (
    <div ref={scroller} className="h-full overflow-y-auto">
      <div className="mx-auto max-w-2xl space-y-5 px-4 py-6">
        <header className="flex items-center gap-3">
          <div className="min-w-0 flex-1">
            <h1 className="text-2xl font-bold text-fg">Feed</h1>
            <p className="text-sm text-fg-secondary">{tab === 'saved' ? 'Your saved posts' : 'Updates from your contacts'}</p>
          </div>
          {syncing && (
            <span role="status" className="flex items-center gap-2 text-sm text-fg-secondary">
              <Spinner className="h-3 w-3" /> Syncing...
            </span>
          )}
          <Button variant="secondary" onClick={() => void refresh()} disabled={refreshing || tab === 'saved'} className="disabled:opacity-60">
            <RefreshIcon size={16} /> {refreshing ? 'Refreshing...' : 'Refresh'}
          </Button>
        </header>
        <div className="flex gap-2 rounded-2xl bg-surface-1 p-1" role="tablist" aria-label="Feed tabs">
          <button type="button" role="tab" aria-selected={tab === 'all'} onClick={() => setTab('all')} className={tabClass(tab === 'all')} style={tab === 'all' ? { background: ACCENT_GRADIENT } : undefined}>
            All Posts
          </button>
          <button type="button" role="tab" aria-selected={tab === 'saved'} onClick={() => setTab('saved')} className={tabClass(tab === 'saved')} style={tab === 'saved' ? { background: ACCENT_GRADIENT } : undefined}>
            <BookmarkIcon size={16} /> Saved
          </button>
        </div>
        {list}
      </div>
      {sharing && <ShareToWallDialog entry={sharing} onClose={() => setSharing(null)} />}
    </div>
  );
}
