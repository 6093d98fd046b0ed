import { useId, useLayoutEffect, useRef, useState } from 'react';

import type { BoardPost, BoardSummary, Community } from '../../../api/boards';
import { Avatar } from '../../../components/Avatar';
import { Button } from '../../../components/Button';
import { CloseIcon, TrashIcon } from '../../../components/icons';
import { shortPeerId } from '../../../lib/names';
import { formatRelativeTime } from '../../../lib/posts';
import { ACCENT_GRADIENT } from '../../../components/posts/kinds';
import { boardAuthor, useBoardsStore } from '../store/boardsStore';


// The address lives with the view, so a typo survives the form being drawn
// again in another layout while the join runs.
export function JoinCommunityForm({ onJoin, address, setAddress }: { onJoin(address: string): Promise<void>; address: string; setAddress(a: string): void }) {
  const [busy, setBusy] = useState(false);
  // Why the last join failed, shown under the field until the text changes.
  const problem = useBoardsStore((s) => s.joinProblem);
  const errorId = useId();
  const submit = async () => {
    const trimmed = address.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    try {
      await onJoin(trimmed);
      setAddress('');
      // Stored and asked: the card says it is asking, and the relay's answer
      // decides between "Joined community" and the failure on the card.
    } catch {
      // The store keeps the reason for the field.
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="w-full space-y-1.5"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <div className="flex w-full gap-2">
        <input
          type="text"
          aria-label="Relay address"
          aria-invalid={problem !== null}
          aria-describedby={problem ? errorId : undefined}
          placeholder="/ip4/.../p2p/12D3Koo..."
          value={address}
          onChange={(e) => {
            setAddress(e.target.value);
            useBoardsStore.getState().clearJoinProblem();
          }}
          className={`min-w-0 flex-1 rounded-lg border bg-surface-1 px-3 py-2 font-mono text-sm text-fg placeholder:text-fg-tertiary focus:outline-none focus:ring-2 focus:ring-primary ${
            problem ? 'border-error' : 'border-subtle'
          }`}
        />
        <Button type="submit" disabled={!address.trim() || busy}>
          {busy ? 'Joining...' : 'Join'}
        </Button>
      </div>
      {problem && (
        <p id={errorId} role="alert" className="break-words text-left text-sm text-error-text">
          {problem}
        </p>
      )}
    </form>
  );
}

export function CommunityListItem({
  community,
  active,
  joinError = null,
  joining = false,
  onSelect,
  onLeave,
}: {
  community: Community;
  active: boolean;
  joinError?: string | null;
  joining?: boolean;
  onSelect(): void;
  onLeave(): void;
}) {
  const short = shortPeerId(community.relayPeerId);
  const name = community.communityName || short;
  return (
    <li className={`group relative flex items-center rounded-xl border ${active ? 'border-primary bg-surface-2' : 'border-transparent hover:bg-surface-1'}`}>
      <button type="button" aria-current={active || undefined} onClick={onSelect} className="flex min-w-0 flex-1 items-center gap-3 p-2 text-left">
        <span aria-hidden="true" className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg font-semibold text-white" style={{ background: ACCENT_GRADIENT }}>
          {(community.communityName?.charAt(0) || 'C').toUpperCase()}
        </span>
        <span className="min-w-0">
          <span className="block truncate text-sm font-medium text-fg" title={name}>{name}</span>
          <span className="block truncate font-mono text-xs text-fg-secondary">{short}</span>
          {joining && !joinError && (
            <span role="status" className="block text-xs text-fg-secondary">
              Asking the relay for its boards...
            </span>
          )}
          {joinError && (
            <span role="alert" className="block break-words text-xs text-error-text">
              Join failed: {joinError}
            </span>
          )}
        </span>
      </button>
      <button
        type="button"
        title="Leave community"
        aria-label={`Leave community ${name}`}
        onClick={onLeave}
        className="mr-2 rounded-lg p-1 text-fg-secondary opacity-0 hover:bg-surface-2 hover:text-error-text focus:opacity-100 group-hover:opacity-100"
      >
        <CloseIcon size={16} />
      </button>
    </li>
  );
}

export function BoardTabs({ boards, active, onSelect }: { boards: BoardSummary[]; active: BoardSummary | null; onSelect(b: BoardSummary): void }) {
  if (boards.length === 0) return null;
  return (
    <div role="tablist" aria-label="Boards" className="flex gap-2 overflow-x-auto pb-1">
      {boards.map((b) => {
        const on = b.boardId === active?.boardId;
        return (
          <button
            key={b.boardId}
            type="button"
            role="tab"
            aria-selected={on}
            onClick={() => onSelect(b)}
            className={`shrink-0 rounded-full px-4 py-1.5 text-sm font-medium ${on ? 'text-white' : 'bg-surface-1 text-fg-secondary hover:bg-surface-2'}`}
            style={on ? { background: ACCENT_GRADIENT } : undefined}
          >
            {b.name}
          </button>
        );
      })}
    </div>
  );
}

export function BoardComposer({ onSubmit }: { onSubmit(text: string): Promise<void> }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.max(60, el.scrollHeight)}px`;
  }, [text]);
  const submit = async () => {
    const trimmed = text.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    try {
      await onSubmit(trimmed);
      setText('');
    } catch {
      // The banner shows the failure; the text stays.
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="space-y-2 rounded-2xl border border-subtle bg-elevated p-4">
      <textarea
        ref={area}
        aria-label="Board post"
        rows={2}
        placeholder="Write something..."
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void submit();
          }
        }}
        className="min-h-[60px] w-full resize-none rounded-xl border border-subtle bg-surface-1 px-3 py-2 text-fg placeholder:text-fg-tertiary focus:outline-none focus:ring-2 focus:ring-primary"
      />
      <div className="flex items-center justify-between">
        <span className="text-xs text-fg-secondary">Ctrl+Enter to post</span>
        <Button size="sm" disabled={!text.trim() || busy} onClick={() => void submit()}>
          {busy ? 'Posting...' : 'Post'}
        </Button>
      </div>
    </div>
  );
}

export function BoardPostCard({ post, own, onDelete }: { post: BoardPost; own: boolean; onDelete(): void }) {
  const { name, beside, initials } = boardAuthor(post);
  return (
    <div className="space-y-2 rounded-2xl border border-subtle bg-elevated p-4" data-testid="board-post">
      <div className="flex items-center gap-3">
        <Avatar peerId={post.authorPeerId} name={name} initials={initials} className="h-9 w-9 text-sm" />
        <div className="min-w-0 flex-1">
          <p className="truncate text-sm font-semibold text-fg" title={name}>
            {name}
            {beside && <span className="ml-2 font-mono text-xs font-normal text-fg-secondary">{beside}</span>}
          </p>
          <p className="text-xs text-fg-secondary">{formatRelativeTime(post.createdAt)}</p>
        </div>
        {own && (
          <button type="button" title="Delete post" aria-label="Delete post" onClick={onDelete} className="rounded-lg p-1.5 text-fg-secondary hover:bg-surface-2 hover:text-error-text">
            <TrashIcon size={18} />
          </button>
        )}
      </div>
      <p className="whitespace-pre-wrap break-words text-fg">{post.contentText}</p>
    </div>
  );
}
