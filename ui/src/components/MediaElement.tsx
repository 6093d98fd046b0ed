import { useEffect, useState } from 'react';

import type { MediaKind } from '../lib/mediaKinds';

// Whether the bytes behind an address open as a kind: a picture that
// decodes, a video with a picture, sound that plays. Asked once per address
// and kind; the oldest answers go past a bound.
const checks = new Map<string, Promise<boolean>>();
const MAX_CHECKS = 512;

function probe(kind: MediaKind, url: string): Promise<boolean> {
  if (kind === 'image') {
    const img = new Image();
    img.src = url;
    return img.decode().then(
      () => true,
      () => false,
    );
  }
  return new Promise((resolve) => {
    const el = document.createElement(kind);
    const done = (ok: boolean) => {
      el.onloadedmetadata = null;
      el.onerror = null;
      el.removeAttribute('src');
      el.load();
      resolve(ok);
    };
    el.onloadedmetadata = () => done(kind === 'audio' || (el as HTMLVideoElement).videoWidth > 0);
    el.onerror = () => done(false);
    el.muted = true;
    el.preload = 'metadata';
    el.src = url;
  });
}

function opensAs(kind: MediaKind, url: string): Promise<boolean> {
  const key = `${kind} ${url}`;
  let known = checks.get(key);
  if (!known) {
    known = probe(kind, url);
    checks.set(key, known);
    if (checks.size > MAX_CHECKS) checks.delete(checks.keys().next().value as string);
  }
  return known;
}

const KINDS: MediaKind[] = ['image', 'video', 'audio'];

// The kind the bytes behind `url` open as: `kind` or null when it is given;
// else the first kind they open as, in the order picture, video, audio.
async function kindOf(url: string, kind: MediaKind | null): Promise<MediaKind | null> {
  for (const k of kind ? [kind] : KINDS) if (await opensAs(k, url)) return k;
  return null;
}

// The kind `url` is drawn as: undefined while there is no address or it is
// being checked, null when its bytes are not of `kind` (of no kind drawn,
// when `kind` is null: a file whose row waits for its type).
export function useMediaKind(kind: MediaKind | null, url: string | null | undefined): MediaKind | null | undefined {
  const [answer, setAnswer] = useState<{ key: string; kind: MediaKind | null } | null>(null);
  const key = url ? `${kind} ${url}` : '';
  useEffect(() => {
    if (!url) return;
    let live = true;
    void kindOf(url, kind).then((k) => live && setAnswer({ key: `${kind} ${url}`, kind: k }));
    return () => {
      live = false;
    };
  }, [kind, url]);
  if (!url || answer?.key !== key) return undefined;
  return answer.kind;
}

export function MediaPlaceholder({ text }: { text: string }) {
  return (
    <div className="flex h-24 w-48 items-center justify-center rounded-lg bg-black/10 text-xs opacity-80" data-testid="media-placeholder">
      {text}
    </div>
  );
}

// A post's file drawn with the element of its kind once its bytes open as
// that kind (any kind drawn when `kind` is null); nothing when they do not.
export function MediaElement({ kind, url, name }: { kind: MediaKind | null; url: string; name?: string }) {
  const drawn = useMediaKind(kind, url);
  if (drawn === null) return null;
  if (drawn === undefined) return <MediaPlaceholder text="Loading media…" />;
  if (drawn === 'video') {
    return <video src={url} controls preload="metadata" aria-label={name || 'Video'} className="max-h-96 max-w-full rounded-xl" />;
  }
  if (drawn === 'audio') return <audio src={url} controls preload="metadata" aria-label={name || 'Audio'} className="w-full" />;
  return <img src={url} alt={name || 'Image'} className="max-h-96 max-w-full rounded-xl object-contain" />;
}
