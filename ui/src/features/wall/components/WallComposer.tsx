import { useEffect, useRef, useState } from 'react';
import toast from 'react-hot-toast';

import { errorDetail, mediaApi } from '../../../api';
import { OwnAvatar } from '../../../components/PeerAvatar';
import { Button } from '../../../components/Button';
import { CloseIcon, PhotoIcon, SpeakerIcon, VideoCameraIcon } from '../../../components/icons';
import { createLogger } from '../../../lib/logger';
import { acceptText, MAX_ATTACHMENT_BYTES, publishProblem, THOUGHT_LIMIT, wrongKindText, type WallKind } from '../../../lib/posts';
import { useWallStore, type ComposerAttachment } from '../../../stores/wallStore';
import { ACCENT_GRADIENT, KINDS, kindInfo } from '../../../components/posts/kinds';

const log = createLogger('Wall');

// Writing a new post of one of the five kinds, with image, video and audio files.
export function WallComposer({ name }: { name: string }) {
  const [text, setText] = useState('');
  const textRef = useRef<HTMLTextAreaElement>(null);
  // Ctrl+N on the wall starts a post.
  useEffect(() => {
    const onNew = () => textRef.current?.focus();
    window.addEventListener('ostrel:new-action', onNew);
    return () => window.removeEventListener('ostrel:new-action', onNew);
  }, []);
  const [expanded, setExpanded] = useState(false);
  const [kind, setKind] = useState<WallKind>('post');
  const [attachments, setAttachments] = useState<ComposerAttachment[]>([]);
  const [progress, setProgress] = useState<string | null>(null);
  const chooser = useRef<HTMLInputElement>(null);
  const chosenFor = useRef<'image' | 'video' | 'audio'>('image');
  const info = kindInfo(kind);
  const thought = kind === 'thought';
  const problem = publishProblem(text, kind, attachments);

  const openChooser = (type: 'image' | 'video' | 'audio') => {
    chosenFor.current = type;
    if (!chooser.current) return;
    chooser.current.accept = `${type}/*`;
    chooser.current.click();
  };

  // A chosen file is taken only when its bytes are of the kind asked for,
  // as the program reads them; it is kept with the type they show.
  const onFile = async (files: FileList | null) => {
    const file = files?.[0];
    if (chooser.current) chooser.current.value = '';
    if (!file) return;
    if (file.size > MAX_ATTACHMENT_BYTES) {
      toast.error('File size must be less than 10MB');
      return;
    }
    const type = chosenFor.current;
    let bytes: Uint8Array;
    let found: { kind: string; mimeType: string } | null;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
      found = await mediaApi.getMediaFileType(bytes);
    } catch (err) {
      toast.error(`Could not read ${file.name}: ${errorDetail(err)}`);
      return;
    }
    if (found?.kind !== type) {
      toast.error(wrongKindText(file.name, type));
      return;
    }
    const typed = new Blob([bytes as BlobPart], { type: found.mimeType });
    setAttachments((a) => [...a, { type, url: URL.createObjectURL(typed), name: file.name, file: typed }]);
    toast.success(`${type === 'image' ? 'Image' : type === 'video' ? 'Video' : 'Audio'} added!`);
    setKind(type);
    setExpanded(true);
  };

  const remove = (i: number) =>
    setAttachments((a) => {
      URL.revokeObjectURL(a[i].url);
      return a.filter((_, j) => j !== i);
    });

  const reset = () => {
    setText('');
    setExpanded(false);
    setKind('post');
    setAttachments([]);
  };

  const cancel = () => {
    attachments.forEach((a) => URL.revokeObjectURL(a.url));
    reset();
  };

  const publish = async () => {
    if (problem === 'empty' || progress !== null) return;
    if (problem) {
      toast.error(problem);
      return;
    }
    const label = info.label;
    setProgress('Publishing...');
    try {
      await useWallStore
        .getState()
        .createPost(text.trim(), kind, attachments.length > 0 ? attachments : undefined, (done, total) =>
          setProgress(done < total ? `Storing attachment ${done + 1} of ${total}...` : 'Publishing...'),
        );
      reset();
      toast.success(`${label} published!`);
    } catch (err) {
      log.error('Failed to create post', err);
      toast.error(`Failed to publish post: ${errorDetail(err)}`);
    } finally {
      setProgress(null);
    }
  };

  return (
    <section aria-label="New post" className="space-y-4 rounded-2xl border border-subtle bg-elevated p-5">
      <div className="flex items-center gap-3">
        <OwnAvatar />
        <div className="min-w-0">
          <p className="truncate font-semibold text-fg" title={name}>
            {name}
          </p>
          <p className="text-sm text-fg-secondary">Creating a new {info.label.toLowerCase()}</p>
        </div>
      </div>
      <div className="flex flex-wrap items-center gap-2" role="radiogroup" aria-label="Type">
        <span className="text-sm text-fg-secondary">Type:</span>
        {KINDS.map((k) => (
          <button
            key={k.kind}
            type="button"
            role="radio"
            aria-checked={kind === k.kind}
            onClick={() => setKind(k.kind)}
            className={`inline-flex items-center gap-1.5 rounded-full px-3 py-1.5 text-sm ${kind === k.kind ? 'text-white' : 'bg-surface-1 text-fg-secondary hover:bg-surface-2'}`}
            style={kind === k.kind ? { background: ACCENT_GRADIENT } : undefined}
          >
            <k.Icon size={16} />
            {k.label}
          </button>
        ))}
      </div>
      <div>
        <textarea
          ref={textRef}
          aria-label="Post text"
          value={text}
          placeholder={info.placeholder}
          rows={thought ? 2 : expanded ? 6 : 3}
          onFocus={() => setExpanded(true)}
          onChange={(e) => {
            const next = acceptText(text, e.target.value, kind);
            if (next.length < e.target.value.length && e.target.value.length - text.length > 1) {
              toast.error(`Thoughts are limited to ${THOUGHT_LIMIT} characters: the pasted text was cut`);
            }
            if (next === text) return;
            setText(next);
            setExpanded(true);
          }}
          className={`w-full resize-none rounded-xl border border-subtle bg-surface-1 px-4 py-3 text-fg placeholder:text-fg-tertiary focus:outline-none focus:ring-2 focus:ring-primary ${thought ? 'text-lg' : 'text-base'}`}
        />
        {thought && (
          <p className={`text-right text-xs ${text.length > THOUGHT_LIMIT * 0.9 ? 'text-warning-text' : 'text-fg-secondary'}`} aria-live="polite">
            {text.length}/{THOUGHT_LIMIT}
          </p>
        )}
      </div>
      {attachments.length > 0 && (
        <ul className="flex flex-wrap gap-3" aria-label="Attachments">
          {attachments.map((a, i) => (
            <li key={a.url} className="relative h-32 w-32 overflow-hidden rounded-xl bg-surface-2">
              {a.type === 'image' ? (
                <img src={a.url} alt={a.name} className="h-full w-full object-cover" />
              ) : a.type === 'video' ? (
                <video src={a.url} preload="metadata" muted className="h-full w-full object-cover" aria-label={a.name} />
              ) : (
                <div className="flex h-full w-full items-center justify-center text-fg-secondary" aria-label={a.name} role="img">
                  <SpeakerIcon size={32} />
                </div>
              )}
              <span className="absolute inset-x-0 bottom-0 truncate bg-black/60 px-2 py-1 text-xs text-white" title={a.name}>
                {a.name}
              </span>
              <button
                type="button"
                aria-label={`Remove ${a.name}`}
                onClick={() => remove(i)}
                className="absolute right-1 top-1 rounded-full bg-error p-1 text-white"
              >
                <CloseIcon size={14} />
              </button>
            </li>
          ))}
        </ul>
      )}
      {progress && (
        <p role="status" className="text-sm text-fg-secondary">
          {progress}
        </p>
      )}
      <div className="flex items-center gap-2">
        <button type="button" title="Add image" aria-label="Add image" onClick={() => openChooser('image')} className="rounded-lg p-2 text-fg-secondary hover:bg-surface-2">
          <PhotoIcon />
        </button>
        <button type="button" title="Add video" aria-label="Add video" onClick={() => openChooser('video')} className="rounded-lg p-2 text-fg-secondary hover:bg-surface-2">
          <VideoCameraIcon />
        </button>
        <button type="button" title="Add audio" aria-label="Add audio" onClick={() => openChooser('audio')} className="rounded-lg p-2 text-fg-secondary hover:bg-surface-2">
          <SpeakerIcon />
        </button>
        <input ref={chooser} type="file" hidden aria-hidden="true" tabIndex={-1} onChange={(e) => void onFile(e.target.files)} data-testid="wall-file" />
        <div className="ml-auto flex gap-2">
          {expanded && (
            <Button variant="ghost" onClick={cancel} disabled={progress !== null}>
              Cancel
            </Button>
          )}
          <Button
            onClick={() => void publish()}
            disabled={problem === 'empty'}
            loading={progress !== null}
            className={problem === 'empty' ? '' : 'text-white'}
            style={problem === 'empty' ? undefined : { background: ACCENT_GRADIENT }}
          >
            Publish
          </Button>
        </div>
      </div>
    </section>
  );
}
