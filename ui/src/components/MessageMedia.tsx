import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';

import { CloseIcon } from './icons';
import { MediaPlaceholder, useMediaKind } from './MediaElement';
import type { MediaKind } from '../lib/mediaKinds';
import { fetchHasFailed, onMediaFetchFailed, onMediaServeFailed, serveHasFailed } from '../lib/mediaFailures';
import { mediaUrl, onMediaArrived } from '../lib/mediaUrls';

// A stored image, video or audio file of a message or a post, with a line
// under it once a contact asked us for it and could not be given it.
export function MessageMedia({ hash, kind, type }: { hash: string; kind: MediaKind | null; type?: string }) {
  return (
    <>
      <StoredMedia hash={hash} kind={kind} type={type} />
      <UnservedNote hash={hash} />
    </>
  );
}

// Said under a file of ours that a contact asked for and could not be given;
// nothing otherwise.
export function UnservedNote({ hash }: { hash: string }) {
  const [unserved, setUnserved] = useState(() => serveHasFailed(hash));
  useEffect(() => {
    setUnserved(serveHasFailed(hash));
    return onMediaServeFailed((h) => h === hash && setUnserved(true));
  }, [hash]);
  if (!unserved) return null;
  return (
    <p className="mt-1 text-xs opacity-80" role="status">
      A contact could not fetch this file
    </p>
  );
}

// The file drawn; a placeholder until its bytes are here (saying so once
// fetching them has failed for good), nothing when they are not of `kind`
// (of any kind drawn, when `kind` is null: a file whose row waits for its
// type). `type` is the MIME type its message part or row names, given to
// the bytes when the program names none.
function StoredMedia({ hash, kind, type }: { hash: string; kind: MediaKind | null; type?: string }) {
  const [url, setUrl] = useState<string | null | undefined>(undefined);
  const [full, setFull] = useState(false);
  const [failed, setFailed] = useState(() => fetchHasFailed(hash));
  const drawn = useMediaKind(kind, url);

  useEffect(() => {
    let live = true;
    setFailed(fetchHasFailed(hash));
    const resolve = () => void mediaUrl(hash, type).then((u) => live && setUrl(u));
    resolve();
    const offArrived = onMediaArrived((h) => {
      if (h !== hash) return;
      setFailed(false);
      resolve();
    });
    const offFailed = onMediaFetchFailed((h) => h === hash && setFailed(true));
    return () => {
      live = false;
      offArrived();
      offFailed();
    };
  }, [hash, type]);

  if (!url) {
    if (url === undefined) return <MediaPlaceholder text="Loading media…" />;
    return <MediaPlaceholder text={failed ? 'Media could not be fetched' : 'Media not available yet'} />;
  }
  if (drawn === null) return null;
  if (drawn === undefined) return <MediaPlaceholder text="Loading media…" />;
  if (drawn === 'video') {
    return <video src={url} controls preload="metadata" aria-label="Shared video" className="max-h-[300px] max-w-full rounded-lg" />;
  }
  if (drawn === 'audio') {
    return <audio src={url} controls preload="metadata" aria-label="Shared audio" className="w-full min-w-[240px]" />;
  }
  return (
    <>
      <button type="button" aria-label="Show full size image" onClick={() => setFull(true)} className="block">
        <img src={url} alt="Shared image" loading="lazy" className="max-h-[300px] max-w-full rounded-lg" />
      </button>
      {full && <ImageViewer url={url} onClose={() => setFull(false)} />}
    </>
  );
}

// The picture over the whole window at its own size, shrunk to at most 90 %
// of the window; Escape, the close button or a click beside the picture
// closes it. It is drawn at the document's
// root: a list row's transform would otherwise confine it to the row.
function ImageViewer({ url, onClose }: { url: string; onClose(): void }) {
  const closeButton = useRef<HTMLButtonElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    closeButton.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      close.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      before?.focus?.();
    };
  }, []);
  return createPortal(
    <div
      role="dialog"
      aria-modal="true"
      aria-label="Image"
      data-testid="image-viewer"
      className="fixed inset-0 flex items-center justify-center bg-black/85 p-6"
      style={{ zIndex: 'var(--z-modal)' }}
      onClick={(e) => e.target === e.currentTarget && onClose()}
    >
      <img src={url} alt="Full size image" className="max-h-[90vh] max-w-[90vw] object-contain" onClick={(e) => e.stopPropagation()} />
      <button ref={closeButton} type="button" aria-label="Close" className="absolute right-4 top-4 rounded-full bg-black/60 p-2 text-white" onClick={onClose}>
        <CloseIcon />
      </button>
    </div>,
    document.body,
  );
}
