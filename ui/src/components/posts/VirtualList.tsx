import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';

import { Spinner } from '../Button';

// A list of cards of varying height inside a scrolling parent: only the cards
// near the visible part are drawn. Coming within a screen of the end asks for
// the next older page.
export function VirtualList<T>({
  items,
  itemKey,
  render,
  scroller,
  onNearEnd,
  loadingMore,
  label,
}: {
  items: T[];
  itemKey(item: T): string;
  render(item: T): ReactNode;
  scroller: RefObject<HTMLElement | null>;
  onNearEnd?(): void;
  loadingMore?: boolean;
  label: string;
}) {
  const list = useRef<HTMLDivElement>(null);
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    const el = list.current;
    const parent = scroller.current;
    if (!el || !parent) return;
    const measure = () => setMargin(el.getBoundingClientRect().top - parent.getBoundingClientRect().top + parent.scrollTop);
    measure();
    const watch = new ResizeObserver(measure);
    watch.observe(parent.firstElementChild ?? parent);
    return () => watch.disconnect();
  }, [scroller]);

  const rows = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 180,
    overscan: 6,
    scrollMargin: margin,
    getItemKey: (i) => itemKey(items[i]),
  });
  const shown = rows.getVirtualItems();
  const lastShown = shown.length > 0 ? shown[shown.length - 1].index : -1;

  const nearEnd = useRef(onNearEnd);
  nearEnd.current = onNearEnd;
  useEffect(() => {
    if (items.length > 0 && lastShown >= items.length - 3) nearEnd.current?.();
  }, [lastShown, items.length]);

  return (
    <div ref={list} role="feed" aria-label={label} aria-busy={loadingMore || undefined}>
      <div style={{ height: rows.getTotalSize(), position: 'relative' }}>
        {shown.map((row) => (
          <div
            key={row.key}
            data-index={row.index}
            ref={rows.measureElement}
            role="article"
            aria-posinset={row.index + 1}
            aria-setsize={-1}
            className="absolute left-0 top-0 w-full pb-4"
            style={{ transform: `translateY(${row.start - margin}px)` }}
          >
            {render(items[row.index])}
          </div>
        ))}
      </div>
      {loadingMore && (
        <div className="flex items-center justify-center gap-2 py-4 text-sm text-fg-secondary" role="status">
          <Spinner /> Loading older posts...
        </div>
      )}
    </div>
  );
}
