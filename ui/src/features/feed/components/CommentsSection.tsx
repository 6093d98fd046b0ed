import { useState } from 'react';
import toast from 'react-hot-toast';

import type { Comment } from '../../../api/comments';
import { errorDetail } from '../../../api';
import { Avatar } from '../../../components/Avatar';
import { OwnAvatar } from '../../../components/PeerAvatar';
import { Spinner } from '../../../components/Button';
import { SendIcon } from '../../../components/icons';

// The comments of one feed post, oldest first, and a line to write one.
export function CommentsSection({
  postId,
  comments,
  isLoading,
  onAddComment,
  onDeleteComment,
  currentPeerId,
  formatTime,
  initials,
}: {
  postId: string;
  comments: Comment[];
  isLoading: boolean;
  onAddComment(postId: string, text: string): Promise<void>;
  onDeleteComment(postId: string, commentId: string): Promise<void>;
  currentPeerId: string;
  formatTime(ms: number): string;
  initials(name: string): string;
}) {
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);

  const send = async () => {
    const trimmed = text.trim();
    if (!trimmed || sending) return;
    setSending(true);
    try {
      await onAddComment(postId, trimmed);
      setText('');
    } catch (err) {
      toast.error(`Failed to add comment: ${errorDetail(err)}`);
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="space-y-3 border-t border-subtle pt-3" data-testid="comments">
      {isLoading ? (
        <p role="status" className="flex items-center gap-2 text-sm text-fg-secondary">
          <Spinner /> Loading comments...
        </p>
      ) : comments.length === 0 ? (
        <p className="text-sm text-fg-secondary">No comments yet. Be the first to comment.</p>
      ) : (
        <ul className="space-y-3" aria-label="Comments">
          {comments.map((c) => (
            <li key={c.commentId} className="group flex gap-2">
              {c.authorPeerId === currentPeerId ? (
                <OwnAvatar className="h-8 w-8 text-xs" />
              ) : (
                <Avatar peerId={c.authorPeerId} name={c.authorName} initials={initials(c.authorName)} className="h-8 w-8 text-xs" />
              )}
              <div className="min-w-0 flex-1">
                <div className="rounded-xl bg-surface-1 px-3 py-2">
                  <p className="truncate text-sm font-bold text-fg" title={c.authorName}>{c.authorName}</p>
                  <p className="whitespace-pre-wrap break-words text-sm text-fg">{c.content}</p>
                </div>
                <div className="mt-1 flex items-center gap-3 px-1 text-xs text-fg-secondary">
                  <span>{formatTime(c.createdAt * 1000)}</span>
                  {c.authorPeerId === currentPeerId && (
                    <button
                      type="button"
                      onClick={() => void onDeleteComment(postId, c.commentId).catch(() => undefined)}
                      className="text-error-text opacity-0 hover:underline focus:opacity-100 group-hover:opacity-100"
                    >
                      Delete
                    </button>
                  )}
                </div>
              </div>
            </li>
          ))}
        </ul>
      )}
      <div className="flex items-center gap-2">
        <input
          type="text"
          aria-label="Write a comment"
          placeholder="Write a comment..."
          value={text}
          disabled={sending}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
          className="min-w-0 flex-1 rounded-full border border-subtle bg-surface-1 px-4 py-2 text-sm text-fg placeholder:text-fg-tertiary focus:outline-none focus:ring-2 focus:ring-primary"
        />
        <button
          type="button"
          title="Send comment"
          aria-label="Send comment"
          disabled={!text.trim() || sending}
          onClick={() => void send()}
          className={`rounded-full p-2 disabled:cursor-not-allowed disabled:opacity-50 ${text.trim() ? 'text-primary-text' : 'text-fg-secondary'}`}
        >
          <SendIcon size={18} />
        </button>
      </div>
    </div>
  );
}
