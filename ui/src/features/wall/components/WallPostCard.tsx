import { useRef, useState } from 'react';
import toast from 'react-hot-toast';

import { OwnAvatar } from '../../../components/PeerAvatar';
import { Button } from '../../../components/Button';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { BubbleIcon, HeartFilledIcon, HeartIcon, ShareIcon } from '../../../components/icons';
import { LinkPreviewCard } from '../../../components/LinkPreviewCard';
import { MediaElement } from '../../../components/MediaElement';
import { UnservedNote } from '../../../components/MessageMedia';
import { useDismiss } from '../../../components/useDismiss';
import { errorDetail } from '../../../api';
import { firstUrl } from '../../../lib/linkPreview';
import { shareExcerpt } from '../../../lib/posts';
import { useWallStore, type WallEntry } from '../../../stores/wallStore';
import { kindInfo } from '../../../components/posts/kinds';
import { PostCardHeader } from '../../../components/posts/PostCardHeader';
import { SharedBand, SharedOriginal } from '../../../components/posts/SharedOriginal';

function CardMenu({ onEdit, onDelete, onClose }: { onEdit(): void; onDelete(): void; onClose(): void }) {
  const panel = useRef<HTMLDivElement>(null);
  useDismiss(panel, onClose, '[data-menu-button]');
  return (
    <div ref={panel} role="menu" className="absolute right-0 top-9 z-10 w-40 overflow-hidden rounded-xl border border-subtle bg-elevated py-1 shadow-lg">
      <button type="button" role="menuitem" onClick={onEdit} className="block w-full px-4 py-2 text-left text-sm text-fg hover:bg-surface-2">
        Edit post
      </button>
      <button type="button" role="menuitem" onClick={onDelete} className="block w-full px-4 py-2 text-left text-sm text-error-text hover:bg-surface-2">
        Delete post
      </button>
    </div>
  );
}

export function PostMediaList({ media }: { media: WallEntry['media'] }) {
  if (!media?.length) return null;
  return (
    <div className="space-y-2">
      {media.map((m, i) => (
        <div key={`${i}-${m.url}`}>
          <MediaElement kind={m.type} url={m.url} name={m.name} />
          {m.hash && <UnservedNote hash={m.hash} />}
        </div>
      ))}
    </div>
  );
}

// One own post: header with its kind, text or editor, link preview, shared
// original, media and the like, comment and share buttons.
export function WallPostCard({
  post,
  name,
  menuOpen,
  onMenu,
}: {
  post: WallEntry;
  name: string;
  menuOpen: boolean;
  onMenu(open: boolean): void;
}) {
  const editing = useWallStore((s) => s.editingPostId === post.postId);
  const [draft, setDraft] = useState('');
  const [saving, setSaving] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const info = kindInfo(post.contentType);
  const thought = post.contentType === 'thought';
  const url = firstUrl(post.content);

  const startEdit = () => {
    setDraft(post.content);
    useWallStore.getState().setEditingPost(post.postId);
    onMenu(false);
  };
  const cancelEdit = () => {
    setDraft('');
    useWallStore.getState().setEditingPost(null);
  };
  const save = async () => {
    if (!draft.trim()) {
      toast.error('Post cannot be empty');
      return;
    }
    setSaving(true);
    try {
      await useWallStore.getState().updatePost(post.postId, draft.trim());
      setDraft('');
      toast.success('Post updated!');
    } catch (err) {
      toast.error(`Failed to update post: ${errorDetail(err)}`);
    } finally {
      setSaving(false);
    }
  };
  const remove = async () => {
    setConfirming(false);
    try {
      await useWallStore.getState().deletePost(post.postId);
      onMenu(false);
      toast.success('Post deleted');
    } catch (err) {
      console.error('Failed to delete post:', err);
      toast.error(`Failed to delete post: ${errorDetail(err)}`);
    }
  };
  const share = async () => {
    try {
      await navigator.clipboard.writeText(shareExcerpt(post.sharedFrom ? post.content || post.sharedFrom.originalContent : post.content));
      toast.success('Post text copied to clipboard');
    } catch (err) {
      toast.error(`Could not copy to the clipboard: ${errorDetail(err)}`);
    }
  };

  return (
    <div className={`space-y-3 rounded-2xl border bg-elevated p-5 ${thought ? 'border-primary/20' : 'border-subtle'}`} data-testid="wall-card">
      <ConfirmDialog
        state={
          confirming
            ? {
                title: 'Delete Post',
                message: 'Are you sure you want to delete this post? This action cannot be undone.',
                confirmLabel: 'Delete',
                destructive: true,
                onConfirm: () => void remove(),
              }
            : null
        }
        onCancel={() => setConfirming(false)}
      />
      {post.sharedFrom && <SharedBand shared={post.sharedFrom} />}
      <PostCardHeader
        name={name}
        avatar={<OwnAvatar />}
        badge={
          post.contentType !== 'post' && (
            <span className={`inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium ${info.badge}`}>
              <info.Icon size={12} /> {info.label}
            </span>
          )
        }
        timestamp={post.timestamp}
        menuLabel="Post options"
        menuOpen={menuOpen}
        onMenu={onMenu}
        menu={
          menuOpen && (
            <CardMenu
              onEdit={startEdit}
              onDelete={() => {
                onMenu(false);
                setConfirming(true);
              }}
              onClose={() => onMenu(false)}
            />
          )
        }
      />
      {editing ? (
        <div className="space-y-2">
          <textarea
            aria-label="Edit post"
            autoFocus
            rows={4}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            className="w-full resize-none rounded-xl border border-subtle bg-surface-1 px-4 py-3 text-fg focus:outline-none focus:ring-2 focus:ring-primary"
          />
          <div className="flex justify-end gap-2">
            <Button variant="ghost" size="sm" onClick={cancelEdit}>
              Cancel
            </Button>
            <Button size="sm" loading={saving} onClick={() => void save()}>
              Save changes
            </Button>
          </div>
        </div>
      ) : (
        <>
          {post.content && (
            <p className={`whitespace-pre-wrap break-words text-fg ${thought ? 'text-lg italic' : ''}`}>{post.content}</p>
          )}
          {url && <LinkPreviewCard url={url} />}
          {post.sharedFrom && (
            <SharedOriginal shared={post.sharedFrom}>
              <PostMediaList media={post.media} />
            </SharedOriginal>
          )}
        </>
      )}
      {!post.sharedFrom && <PostMediaList media={post.media} />}
      <div className="flex items-center gap-4 border-t border-subtle pt-3 text-sm text-fg-secondary">
        <button
          type="button"
          aria-pressed={post.liked}
          aria-label={post.liked ? `Unlike, ${post.likes} likes` : `Like, ${post.likes} likes`}
          onClick={() => useWallStore.getState().likePost(post.postId)}
          className={`inline-flex items-center gap-1.5 rounded-lg px-2 py-1 hover:bg-surface-2 ${post.liked ? 'text-error-text' : ''}`}
        >
          {post.liked ? <HeartFilledIcon size={18} /> : <HeartIcon size={18} />} {post.likes}
        </button>
        <button type="button" aria-label={`Comments, ${post.comments}`} onClick={() => toast('Comments coming soon!')} className="inline-flex items-center gap-1.5 rounded-lg px-2 py-1 hover:bg-surface-2">
          <BubbleIcon size={18} /> {post.comments}
        </button>
        <button type="button" onClick={() => void share()} className="ml-auto inline-flex items-center gap-1.5 rounded-lg px-2 py-1 hover:bg-surface-2">
          <ShareIcon size={18} /> Share
        </button>
      </div>
    </div>
  );
}
