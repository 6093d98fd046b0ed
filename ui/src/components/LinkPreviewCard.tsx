import { useEffect, useState, type KeyboardEvent } from 'react';
import toast from 'react-hot-toast';

import { call, getErrorMessage, messagingApi } from '../api';
import { createPreviewCache, displayHost, isWebAddress, type CachedPreview } from '../lib/linkPreview';
import { GlobeIcon } from './icons';

// One cache for every card on the page.
export const linkPreviewCache = createPreviewCache((url) => messagingApi.fetchLinkPreview(url));

// Opens an address with the system's default handler; the page itself never
// loads it.
export async function openExternal(url: string): Promise<void> {
  if (!isWebAddress(url)) return;
  try {
    await call('plugin:opener|open_url', { url });
  } catch (err) {
    toast.error(`Failed to open link: ${getErrorMessage(err)}`);
  }
}

const frame = 'block w-full overflow-hidden rounded-xl border border-subtle bg-surface-1 text-left';

export function LinkPreviewCard({ url }: { url: string }) {
  const [state, setState] = useState<CachedPreview | 'loading'>(() => linkPreviewCache.peek(url) ?? 'loading');

  useEffect(() => {
    let live = true;
    const known = linkPreviewCache.peek(url);
    if (known) {
      setState(known);
      return;
    }
    setState('loading');
    void linkPreviewCache.lookup(url).then((r) => live && setState(r));
    return () => {
      live = false;
    };
  }, [url]);

  if (state === 'loading') {
    return (
      <div className={`${frame} flex animate-pulse gap-3 p-3`} aria-label="Loading link preview" role="status">
        <div className="flex-1 space-y-2">
          {[40, 90, 75, 60].map((w) => (
            <div key={w} className="h-2.5 rounded bg-surface-2" style={{ width: `${w}%` }} />
          ))}
        </div>
        <div className="h-16 w-28 rounded bg-surface-2" />
      </div>
    );
  }

  const open = () => void openExternal(url);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter') open();
  };
  const preview = state === 'error' ? null : state;
  const name = preview?.site_name || displayHost(url);
  const link = { role: 'link', tabIndex: 0, onClick: open, onKeyDown: onKey, 'data-testid': 'link-preview' } as const;

  if (!preview || (!preview.title && !preview.description)) {
    return (
      <div {...link} aria-label={`Open ${url}`} className={`${frame} flex cursor-pointer items-center gap-3 px-3 py-2 hover:brightness-105`}>
        <GlobeIcon className="h-5 w-5 shrink-0 text-fg-secondary" />
        <div className="min-w-0 flex-1">
          <p className="truncate text-sm font-medium text-primary-text">{name}</p>
          <p className="truncate text-xs text-fg-secondary">{url}</p>
        </div>
        <span aria-hidden="true" className="text-fg-secondary">↗</span>
      </div>
    );
  }

  return (
    <div {...link} aria-label={`Open ${url}`} className={`${frame} flex cursor-pointer hover:brightness-105`}>
      <div className="min-w-0 flex-1 space-y-1 p-3">
        <p className="truncate text-xs uppercase tracking-wide text-fg-secondary">{name}</p>
        {preview.title && <p className="line-clamp-2 text-sm font-semibold text-fg">{preview.title}</p>}
        {preview.description && <p className="line-clamp-2 text-xs text-fg-secondary">{preview.description}</p>}
      </div>
    </div>
  );
}
