// Web addresses in text, and the page-wide cache of link previews.
export interface LinkPreview {
  url: string;
  title: string | null;
  description: string | null;
  image_url: string | null;
  site_name: string | null;
}

const URL_RE = /https?:\/\/[^\s<>"')\]},]+/gi;
const TRAILING = /[.,!?;:]+$/;

export function extractUrls(text: string): string[] {
  return (text.match(URL_RE) ?? []).map((u) => u.replace(TRAILING, '')).filter((u) => !/^https?:\/\/$/i.test(u));
}

export function firstUrl(text: string): string | null {
  return extractUrls(text)[0] ?? null;
}

export function displayHost(address: string): string {
  try {
    return new URL(address).hostname.replace(/^www\./, '');
  } catch {
    return address;
  }
}

// Only http(s) addresses are opened or shown as images.
export function isWebAddress(address: string | null | undefined): address is string {
  if (!address) return false;
  try {
    const { protocol } = new URL(address);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

export type CachedPreview = LinkPreview | 'error';

// Results and failures kept for the page's life; a lookup already running
// for an address is joined rather than asked again.
export function createPreviewCache(fetch: (url: string) => Promise<LinkPreview>) {
  const done = new Map<string, CachedPreview>();
  const running = new Map<string, Promise<CachedPreview>>();
  return {
    peek: (url: string) => done.get(url),
    lookup(url: string): Promise<CachedPreview> {
      const known = done.get(url);
      if (known) return Promise.resolve(known);
      const inFlight = running.get(url);
      if (inFlight) return inFlight;
      const p = fetch(url)
        .then((r): CachedPreview => (r && typeof r === 'object' ? r : 'error'))
        .catch((): CachedPreview => 'error')
        .then((r) => {
          done.set(url, r);
          running.delete(url);
          return r;
        });
      running.set(url, p);
      return p;
    },
  };
}
