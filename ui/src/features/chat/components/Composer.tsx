import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import toast from 'react-hot-toast';

import { getErrorMessage, mediaApi } from '../../../api';
import { CloseIcon, FaceSmileIcon, PaperClipIcon, SendIcon } from '../../../components/icons';
import { useToastClearance } from '../../../components/Toasts';
import { createLogger } from '../../../lib/logger';
import { ACCEPTED_TYPES, attachmentRefusal, formatFileSize, mediaMarker } from '../../../lib/messageContent';
import { useMessagingStore } from '../store/messagingStore';

const log = createLogger('Chat');

const EmojiPicker = lazy(() => import('../../../components/EmojiPicker'));

// Unsent text per conversation, kept while the page lives.
const drafts = new Map<string, string>();

interface Attachment {
  file: File;
  kind: 'image' | 'video';
  preview: string;
}

// The composer of one conversation. The text clears only once the message
// is stored; a pending attachment belongs to the conversation it was chosen in.
export function Composer({ peerId }: { peerId: string }) {
  const [text, setTextState] = useState(() => drafts.get(peerId) ?? '');
  const [attachment, setAttachment] = useState<Attachment | null>(null);
  const [sending, setSending] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const chooser = useRef<HTMLInputElement>(null);
  const root = useRef<HTMLDivElement>(null);
  useToastClearance(root);

  const setText = (t: string) => {
    drafts.set(peerId, t);
    setTextState(t);
  };

  // An opened conversation is ready for typing.
  useEffect(() => {
    setTextState(drafts.get(peerId) ?? '');
    setAttachment(null);
    box.current?.focus();
  }, [peerId]);
  useEffect(() => () => void (attachment && URL.revokeObjectURL(attachment.preview)), [attachment]);

  const choose = (file: File | undefined) => {
    if (chooser.current) chooser.current.value = '';
    if (!file) return;
    const refusal = attachmentRefusal(file);
    if (refusal) return void toast.error(refusal);
    const kind = file.type.startsWith('video/') ? 'video' : 'image';
    setAttachment({ file, kind, preview: URL.createObjectURL(file) });
    toast.success(`${kind === 'video' ? 'Video' : 'Image'} attached`);
  };

  // The emoji replaces the selection at the caret; the caret ends after it.
  const insertEmoji = (emoji: string) => {
    const el = box.current;
    const current = drafts.get(peerId) ?? '';
    if (!el) return setText(current + emoji);
    const [start, end] = [el.selectionStart ?? current.length, el.selectionEnd ?? current.length];
    setText(current.slice(0, start) + emoji + current.slice(end));
    requestAnimationFrame(() => {
      el.focus();
      el.setSelectionRange(start + emoji.length, start + emoji.length);
    });
  };

  const canSend = !sending && (text.trim() !== '' || attachment !== null);

  const send = async () => {
    if (!canSend) return;
    const store = useMessagingStore.getState();
    const body = text.trim();
    const sentWith = attachment;
    setSending(true);
    let stored = false;
    try {
      let content = body;
      let contentType = 'text';
      if (sentWith) {
        const bytes = new Uint8Array(await sentWith.file.arrayBuffer());
        const hash = await mediaApi.storeMediaBytes(bytes, sentWith.file.type);
        const marker = mediaMarker(hash, sentWith.file.type);
        content = body ? `${body}\n${marker}` : marker;
        contentType = sentWith.kind;
      }
      const before = new Set((store.messages[peerId] ?? []).map((m) => m.messageId));
      try {
        await store.sendMessage(peerId, content, contentType);
        stored = true;
      } catch (err) {
        // A send that failed after storing leaves a pending row: the reload shows it.
        await store.loadMessages(peerId);
        const list = useMessagingStore.getState().messages[peerId] ?? [];
        stored = list.some((m) => m.isOutgoing && !before.has(m.messageId) && m.content === content);
        throw err;
      } finally {
        if (stored) {
          if (drafts.get(peerId) === text) setText('');
          if (sentWith) setAttachment(null);
          setPickerOpen(false);
          // The next message may go while the list reloads.
          setSending(false);
          box.current?.focus();
        }
      }
      await store.loadMessages(peerId);
    } catch (err) {
      log.error('Failed to send message', err);
      toast.error(stored ? `Message stored, not yet delivered: ${getErrorMessage(err)}` : `Failed to send message: ${getErrorMessage(err)}`);
    } finally {
      setSending(false);
    }
  };

  const iconButton = 'rounded-full p-2 hover:bg-surface-2';
  return (
    <div ref={root} className="border-t border-subtle bg-elevated px-4 py-3">
      <div className="mx-auto max-w-3xl">
        {attachment && (
          <div className="mb-2 flex items-center gap-3 rounded-xl border border-subtle bg-surface-1 p-2" data-testid="pending-attachment">
            {attachment.kind === 'image' ? (
              <img src={attachment.preview} alt="" className="h-20 w-20 rounded-lg object-cover" />
            ) : (
              <video src={attachment.preview} preload="metadata" className="h-20 w-20 rounded-lg object-cover" />
            )}
            <div className="min-w-0 flex-1">
              <p className="truncate text-sm font-medium text-fg" title={attachment.file.name}>{attachment.file.name}</p>
              <p className="text-xs text-fg-secondary">
                {formatFileSize(attachment.file.size)} -- {attachment.kind === 'video' ? 'Video' : 'Image'}
              </p>
            </div>
            <button type="button" title="Remove attachment" aria-label="Remove attachment" className={iconButton} onClick={() => setAttachment(null)}>
              <CloseIcon size={16} />
            </button>
          </div>
        )}
        <div className="flex items-end gap-2">
          <button
            type="button"
            title="Attach image or video"
            aria-label="Attach image or video"
            className={`${iconButton} ${attachment ? 'text-primary-text' : 'text-fg-secondary'}`}
            onClick={() => chooser.current?.click()}
          >
            <PaperClipIcon />
          </button>
          <input ref={chooser} type="file" hidden accept={ACCEPTED_TYPES.join(',')} data-testid="attach-input" onChange={(e) => choose(e.target.files?.[0])} />
          <textarea
            ref={box}
            rows={1}
            aria-label="Message"
            value={text}
            placeholder={attachment ? 'Add a caption...' : 'Type a message...'}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                void send();
              }
            }}
            className="max-h-40 min-h-[40px] flex-1 resize-none rounded-2xl border border-subtle bg-surface-1 px-4 py-2 text-sm text-fg outline-none placeholder:text-fg-secondary focus:ring-2 focus:ring-primary"
          />
          <div className="relative">
            <button
              type="button"
              data-emoji-toggle
              title="Insert emoji"
              aria-label="Insert emoji"
              aria-expanded={pickerOpen}
              className={`${iconButton} ${pickerOpen ? 'text-primary-text' : 'text-fg-secondary'}`}
              onClick={() => setPickerOpen((o) => !o)}
            >
              <FaceSmileIcon />
            </button>
            {pickerOpen && (
              <Suspense fallback={null}>
                <EmojiPicker onSelect={insertEmoji} onClose={() => setPickerOpen(false)} />
              </Suspense>
            )}
          </div>
          <button
            type="button"
            aria-label="Send message"
            disabled={!canSend}
            onClick={() => void send()}
            className={`rounded-full p-2.5 ${canSend ? 'brand-gradient text-white shadow' : 'bg-surface-2 text-fg-secondary'}`}
          >
            <SendIcon size={18} />
          </button>
        </div>
        <p className="mt-1.5 text-center text-xs text-fg-secondary">Press Enter to send • End-to-end encrypted</p>
      </div>
    </div>
  );
}
