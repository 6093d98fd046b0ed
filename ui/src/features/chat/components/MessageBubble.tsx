import { useEffect, useRef, useState } from 'react';

import type { Message } from '../../../api';
import { CheckIcon, EditIcon } from '../../../components/icons';
import { deliveryMark, markerText, parseMessageContent, resolvableMedia } from '../../../lib/messageContent';
import { MessageMedia } from '../../../components/MessageMedia';
import { mimeKind } from '../../../lib/mediaKinds';

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'medium' });

// One message: text nodes only, stored media by hash, time, edit and
// delivery marks; an own message can be edited in place.
export function MessageBubble({
  message,
  query,
  match,
  editing,
  onStartEdit,
  onEndEdit,
  onSave,
}: {
  message: Message;
  query: string;
  match: 'none' | 'match' | 'active';
  editing: boolean;
  onStartEdit(): void;
  onEndEdit(): void;
  onSave(text: string): void;
}) {
  const out = message.isOutgoing;
  const parts = parseMessageContent(String(message.content ?? ''));
  const sent = new Date(Number(message.sentAt) * 1000);
  const ring = match === 'active' ? 'ring-2 ring-warning shadow-[0_0_12px_hsl(var(--ostrel-warning)/0.3)]' : match === 'match' ? 'ring-1 ring-warning/50' : '';
  const shape = out ? 'brand-gradient text-white rounded-2xl rounded-br-[4px]' : 'bg-surface-1 text-fg rounded-2xl rounded-bl-[4px]';
  return (
    <div className={`group flex items-end gap-2 ${out ? 'justify-end' : 'justify-start'}`} data-testid="message" data-status={out ? deliveryMark(message) : undefined}>
      {out && !editing && (
        <button
          type="button"
          title="Edit message"
          aria-label="Edit message"
          onClick={onStartEdit}
          className="rounded-full p-1 text-fg-secondary opacity-0 hover:bg-surface-2 focus:opacity-100 group-hover:opacity-100"
        >
          <EditIcon size={14} />
        </button>
      )}
      <div className={`max-w-[75%] break-words px-3 py-2 [overflow-wrap:anywhere] ${shape} ${ring}`}>
        {editing ? (
          <EditBox initial={message.content} onCancel={onEndEdit} onSave={onSave} />
        ) : (
          <div className="space-y-1.5">
            {parts.map((p, i) =>
              p.kind === 'text' ? (
                <p key={i} className="whitespace-pre-wrap text-sm">
                  <HighlightedText text={p.text} query={match === 'none' ? '' : query} active={match === 'active'} />
                </p>
              ) : resolvableMedia(p) ? (
                <MessageMedia key={i} hash={p.reference} kind={mimeKind(p.mime) ?? 'image'} type={p.mime} />
              ) : (
                <p key={i} className="whitespace-pre-wrap text-sm">{markerText(p)}</p>
              ),
            )}
          </div>
        )}
        <p className={`mt-1 flex justify-end gap-1.5 text-[11px] ${out ? 'text-white/80' : 'text-fg-secondary'}`}>
          {message.editedAt ? <span>(edited)</span> : null}
          <time dateTime={sent.toISOString()} title={dateFormat.format(sent)}>
            {timeFormat.format(sent)}
          </time>
          {out && <span>· {deliveryMark(message)}</span>}
        </p>
      </div>
    </div>
  );
}

// Rows of the edit box: its lines, a long line counted as the rows it wraps
// to (about 60 characters each), at least 2 and at most 10.
export function editRows(text: string): number {
  const rows = text.split('\n').reduce((n, line) => n + Math.max(1, Math.ceil(line.length / 60)), 0);
  return Math.min(10, Math.max(2, rows));
}

function EditBox({ initial, onCancel, onSave }: { initial: string; onCancel(): void; onSave(text: string): void }) {
  const [text, setText] = useState(initial);
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const t = setTimeout(() => box.current?.focus(), 50);
    return () => clearTimeout(t);
  }, []);
  const trimmed = text.trim();
  return (
    <div className="w-[min(32rem,60vw)] min-w-[200px] max-w-full space-y-2">
      <textarea
        ref={box}
        aria-label="Edit message"
        value={text}
        rows={editRows(text)}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            if (trimmed) onSave(trimmed);
          } else if (e.key === 'Escape') {
            e.stopPropagation();
            onCancel();
          }
        }}
        className="w-full resize-none rounded-lg bg-white/90 px-2 py-1 text-sm text-gray-900 outline-none"
      />
      <div className="flex items-center justify-end gap-2 text-xs">
        <span className="mr-auto opacity-80">Esc to cancel</span>
        <button type="button" onClick={onCancel} className="rounded-md px-2 py-1 hover:bg-black/10">
          Cancel
        </button>
        <button
          type="button"
          disabled={!trimmed || trimmed === initial}
          onClick={() => onSave(trimmed)}
          className="flex items-center gap-1 rounded-md bg-white/90 px-2 py-1 font-medium text-gray-900 disabled:opacity-50"
        >
          <CheckIcon size={12} /> Save
        </button>
      </div>
    </div>
  );
}

// The occurrences of the query, any case, marked; the rest as it is.
export function highlightRanges(text: string, query: string): [number, number][] {
  if (!query.trim()) return [];
  const [t, q] = [text.toLowerCase(), query.toLowerCase()];
  const out: [number, number][] = [];
  for (let at = t.indexOf(q); at >= 0; at = t.indexOf(q, at + q.length)) out.push([at, at + q.length]);
  return out;
}

function HighlightedText({ text, query, active }: { text: string; query: string; active: boolean }) {
  const ranges = highlightRanges(text, query);
  if (ranges.length === 0) return <>{text}</>;
  const pieces = [];
  let last = 0;
  for (const [from, to] of ranges) {
    pieces.push(text.slice(last, from));
    pieces.push(
      <mark key={from} className={`rounded-sm text-bg-primary ${active ? 'bg-warning' : 'bg-warning/40'}`}>
        {text.slice(from, to)}
      </mark>,
    );
    last = to;
  }
  pieces.push(text.slice(last));
  return <>{pieces}</>;
}
