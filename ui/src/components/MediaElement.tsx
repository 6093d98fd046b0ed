import { useEffect, useState } from 'react';

import type { MediaKind } from '../lib/mediaKinds';

// Whether the bytes behind an address open as a kind: a picture that
// decodes, a video with a picture, sound that plays. Asked once per address
// and kind; the oldest answers go past a bound. A check with no answer
// within the time limit counts as "does not open" and is asked afresh the
// next time the file is drawn.
const checks = new Map<string, Promise<boolean | null>>();
const MAX_CHECKS = 512;
const CHECK_LIMIT_MS = 20_000;

// The check's answer, or null when it gives none within `ms` (then `stop`
// ends it).
export function withTimeLimit(check: Promise<boolean>, ms: number, stop: () => void = () => undefined): Promise<boolean | null> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      stop();
      resolve(null);
    }, ms);
    void check.then(
      (ok) => {
        clearTimeout(timer);
        resolve(ok);
      },
      () => {
        clearTimeout(timer);
        resolve(false);
      },
    );
  });
}

// The answer of the check named `key`, run once while it answers.
export function checkOnce(key: string, run: () => Promise<boolean | null>): Promise<boolean | null> {
  let known = checks.get(key);
  if (!known) {
    const asked = run();
    known = asked;
    checks.set(key, asked);
    void asked.then((ok) => ok === null && checks.get(key) === asked && checks.delete(key));
    if (checks.size > MAX_CHECKS) checks.delete(checks.keys().next().value as string);
  }
  return known;
}

function probe(kind: MediaKind, url: string): Promise<boolean | null> {
  if (kind === 'image') {
    const img = new Image();
    img.src = url;
    return withTimeLimit(img.decode().then(() => true), CHECK_LIMIT_MS, () => img.removeAttribute('src'));
  }
  const el = document.createElement(kind);
  const stop = () => {
    el.onloadedmetadata = null;
    el.onerror = null;
    el.removeAttribute('src');
    el.load();
  };
  const opened = new Promise<boolean>((resolve) => {
    el.onloadedmetadata = () => resolve(kind === 'audio' || (el as HTMLVideoElement).videoWidth > 0);
    el.onerror = () => resolve(false);
  });
  el.muted = true;
  el.preload = 'metadata';
  el.src = url;
  return withTimeLimit(opened, CHECK_LIMIT_MS).then((ok) => {
    stop();
    return ok;
  });
}

function opensAs(kind: MediaKind, url: string): Promise<boolean | null> {
  return checkOnce(`${kind} ${url}`, () => probe(kind, url));
}

const KINDS: MediaKind[] = ['image', 'video', 'audio'];

// What the bytes behind `url` open as: `kind` or null when it is given;
// else the first kind they open as, in the order picture, video, audio;
// "unanswered" when no check said yes and one ran out of time.
type Opened = MediaKind | null | 'unanswered';

async function kindOf(url: string, kind: MediaKind | null): Promise<Opened> {
  let unanswered = false;
  for (const k of kind ? [kind] : KINDS) {
    const ok = await opensAs(k, url);
    if (ok === true) return k;
    if (ok === null) unanswered = true;
  }
  return unanswered ? 'unanswered' : null;
}

function useOpened(kind: MediaKind | null, url: string | null | undefined): Opened | undefined {
  const [answer, setAnswer] = useState<{ key: string; opened: Opened } | null>(null);
  const key = url ? `${kind} ${url}` : '';
  useEffect(() => {
    if (!url) return;
    let live = true;
    void kindOf(url, kind).then((opened) => live && setAnswer({ key: `${kind} ${url}`, opened }));
    return () => {
      live = false;
    };
  }, [kind, url]);
  if (!url || answer?.key !== key) return undefined;
  return answer.opened;
}

// The kind `url` is drawn as: undefined while there is no address or it is
// being checked, null when its bytes are not of `kind` (of no kind drawn,
// when `kind` is null: a file whose row waits for its type) or the check
// had no answer in time.
export function useMediaKind(kind: MediaKind | null, url: string | null | undefined): MediaKind | null | undefined {
  const opened = useOpened(kind, url);
  return opened === 'unanswered' ? null : opened;
}

export function MediaPlaceholder({ text }: { text: string }) {
  return (
    <div className="flex h-24 w-48 items-center justify-center rounded-lg bg-black/10 text-xs opacity-80" data-testid="media-placeholder">
      {text}
    </div>
  );
}

// A post's file drawn with the element of its kind once its bytes open as
// that kind (any kind drawn when `kind` is null); nothing when they do not,
// and a line saying so when the check had no answer in time.
export function MediaElement({ kind, url, name }: { kind: MediaKind | null; url: string; name?: string }) {
  const drawn = useOpened(kind, url);
  if (drawn === null) return null;
  if (drawn === 'unanswered') return <MediaPlaceholder text="This file could not be opened" />;
  if (drawn === undefined) return <MediaPlaceholder text="Loading media…" />;
  if (drawn === 'video') {
    return <video src={url} controls preload="metadata" aria-label={name || 'Video'} className="max-h-96 max-w-full rounded-xl" />;
  }
  if (drawn === 'audio') return <audio src={url} controls preload="metadata" aria-label={name || 'Audio'} className="w-full" />;
  return <img src={url} alt={name || 'Image'} className="max-h-96 max-w-full rounded-xl object-contain" />;
}
