import { useState } from 'react';
import toast from 'react-hot-toast';

import { errorDetail } from '../../../api';
import { PeerAvatar } from '../../../components/PeerAvatar';
import { Button } from '../../../components/Button';
import { Dialog, DialogHeader } from '../../../components/Dialog';
import { shareVisibility } from '../../../lib/posts';
import { useSettingsStore } from '../../../stores/settingsStore';
import { useWallStore } from '../../../stores/wallStore';
import type { FeedEntry } from '../lib/feedEntries';
import { FeedMedia } from './FeedMedia';

// Shares a feed post, its text and its pictures, to the user's own wall with
// an optional comment.
export function ShareToWallDialog({ entry, onClose }: { entry: FeedEntry; onClose(): void }) {
  const [comment, setComment] = useState('');
  const [sharing, setSharing] = useState(false);
  const chosen = useSettingsStore((st) => st.defaultVisibility);
  const visibility = shareVisibility(entry.visibility, chosen);

  const share = async () => {
    setSharing(true);
    try {
      await useWallStore.getState().shareToWall(comment, {
        authorName: entry.author.name,
        authorPeerId: entry.author.peerId,
        originalContent: entry.content || (entry.shared?.originalContent ?? ''),
        visibility: entry.visibility,
        postId: entry.postId,
      });
      onClose();
      toast.success('Shared to your Wall!');
    } catch (err) {
      toast.error(`Failed to share post: ${errorDetail(err)}`);
    } finally {
      setSharing(false);
    }
  };

  return (
    <Dialog
      title="Share to Wall"
      onClose={onClose}
      footer={
        <div className="flex justify-end gap-2 border-t border-subtle px-5 py-4">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button loading={sharing} onClick={() => void share()}>
            {sharing ? 'Sharing...' : 'Share to Wall'}
          </Button>
        </div>
      }
    >
      <DialogHeader title="Share to Wall" onClose={onClose} />
      <div className="space-y-4 overflow-y-auto px-5 py-4">
        <textarea
          aria-label="Comment"
          data-autofocus
          rows={3}
          placeholder="Add a comment (optional)..."
          value={comment}
          onChange={(e) => setComment(e.target.value)}
          className="w-full resize-none rounded-xl border border-subtle bg-surface-1 px-4 py-3 text-fg placeholder:text-fg-tertiary focus:outline-none focus:ring-2 focus:ring-primary"
        />
        <div className="space-y-2 rounded-xl border border-subtle bg-surface-1 p-4">
          <div className="flex items-center gap-2">
            <PeerAvatar peerId={entry.author.peerId} name={entry.author.name} avatarHash={entry.author.avatarHash} className="h-8 w-8 text-xs" />
            <span className="truncate text-sm font-medium text-fg" title={entry.author.name}>{entry.author.name}</span>
          </div>
          <p className="line-clamp-4 whitespace-pre-wrap break-words text-sm text-fg">{entry.content || entry.shared?.originalContent}</p>
          <FeedMedia postId={entry.postId} />
        </div>
        <p className="text-xs text-fg-secondary" data-testid="share-visibility">
          {entry.visibility === 'contacts'
            ? 'This post is for contacts only, so your share will be visible to your contacts only.'
            : visibility === 'public'
              ? 'Your share will be public: anyone can read it on your relay.'
              : 'Your share will be visible to your contacts only.'}
        </p>
      </div>
    </Dialog>
  );
}
