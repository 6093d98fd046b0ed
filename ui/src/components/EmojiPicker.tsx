import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';

import { addRecentEmoji, applySkinTone, readRecentEmojis, readSkinTone, SKIN_TONES, writeSkinTone } from '../lib/emoji';
import { EMOJI_CATEGORIES, type EmojiEntry } from '../lib/emojiTable';
import { ClockIcon, CloseIcon, SearchIcon } from './icons';
import { useDismiss } from './useDismiss';

const COLUMNS = 8;

export function searchEmojis(query: string): EmojiEntry[] {
  const q = query.toLowerCase();
  return EMOJI_CATEGORIES.flatMap((c) => c.emojis).filter((e) => e.name.toLowerCase().includes(q) || e.keywords.some((k) => k.includes(q)));
}

// Arrow keys move between the grid's buttons, eight to a row.
function moveInGrid(e: KeyboardEvent<HTMLElement>) {
  const step = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -COLUMNS, ArrowDown: COLUMNS }[e.key];
  if (!step) return;
  const cells = [...e.currentTarget.querySelectorAll<HTMLButtonElement>('button[data-emoji]')];
  const at = cells.indexOf(document.activeElement as HTMLButtonElement);
  if (at < 0) return;
  e.preventDefault();
  cells[Math.max(0, Math.min(cells.length - 1, at + step))]?.focus();
}

// A pop-over of emojis: search, sections by category, skin tones, recents.
// The caller inserts what is picked; picking does not close it.
export default function EmojiPicker({ onSelect, onClose }: { onSelect(emoji: string): void; onClose(): void }) {
  const [recent, setRecent] = useState(readRecentEmojis);
  const [tone, setTone] = useState(readSkinTone);
  const [toneOpen, setToneOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [activeCategory, setActiveCategory] = useState('smileys');
  const panel = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  useDismiss(panel, onClose, '[data-emoji-toggle]');
  useEffect(() => field.current?.focus(), []);

  const pick = (emoji: string) => {
    const toned = applySkinTone(emoji, tone);
    setRecent(addRecentEmoji(toned));
    onSelect(toned);
  };

  const sections = useMemo(() => {
    const all = EMOJI_CATEGORIES.map((c) => ({ id: c.id, name: c.name, items: c.emojis.map((e) => ({ emoji: e.emoji, title: e.name })) }));
    return recent.length > 0 ? [{ id: 'recent', name: 'Recently Used', items: recent.map((e) => ({ emoji: e, title: 'recently used' })) }, ...all] : all;
  }, [recent]);
  const searching = search.trim() !== '';
  const results = useMemo(() => (searching ? searchEmojis(search) : []), [search, searching]);

  const onScroll = () => {
    if (searching || !list.current) return;
    const top = list.current.scrollTop;
    let best = sections[0]?.id;
    let bestDistance = Infinity;
    for (const s of sections) {
      const el = list.current.querySelector<HTMLElement>(`[data-section="${s.id}"]`);
      if (!el) continue;
      const d = Math.abs(el.offsetTop - top);
      if (d < bestDistance) [best, bestDistance] = [s.id, d];
    }
    if (best) setActiveCategory(best);
  };

  const jump = (id: string) => {
    setActiveCategory(id);
    const el = list.current?.querySelector<HTMLElement>(`[data-section="${id}"]`);
    if (el && list.current) list.current.scrollTo({ top: el.offsetTop, behavior: 'smooth' });
  };

  const grid = (items: { emoji: string; title: string }[]) => (
    <div className="grid grid-cols-8 gap-[0.125rem]" role="group" onKeyDown={moveInGrid}>
      {items.map((it) => (
        <button
          key={it.emoji}
          type="button"
          data-emoji={it.emoji}
          title={it.title}
          aria-label={it.title}
          onClick={() => pick(it.emoji)}
          className="flex h-9 w-9 items-center justify-center rounded-lg text-2xl hover:bg-surface-2 focus:bg-surface-2 focus:outline-none focus:ring-2 focus:ring-primary"
        >
          {applySkinTone(it.emoji, tone)}
        </button>
      ))}
    </div>
  );

  const barButton = (id: string, title: string, content: React.ReactNode) => (
    <button
      key={id}
      type="button"
      title={title}
      aria-label={title}
      aria-pressed={activeCategory === id}
      onClick={() => jump(id)}
      className={`flex h-8 w-[30px] shrink-0 items-center justify-center rounded-lg text-lg ${activeCategory === id ? 'bg-primary/15 text-primary-text' : 'hover:bg-surface-2'}`}
    >
      {content}
    </button>
  );

  return (
    <div
      ref={panel}
      role="dialog"
      aria-label="Emoji picker"
      className="absolute bottom-full right-0 mb-2 w-[340px] animate-[fade-in-scale_150ms_ease-out] rounded-2xl border border-subtle bg-elevated shadow-xl"
      style={{ zIndex: 'var(--z-popover)' }}
    >
      <div className="flex items-center gap-2 border-b border-subtle p-2">
        <label className="flex flex-1 items-center gap-2 rounded-lg bg-surface-1 px-2 py-1.5 focus-within:ring-2 focus-within:ring-primary">
          <SearchIcon size={16} className="text-fg-secondary" />
          <input
            ref={field}
            aria-label="Search emojis"
            placeholder="Search emojis..."
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            className="w-full bg-transparent text-sm text-fg outline-none placeholder:text-fg-secondary field-bare"
          />
          {search && (
            <button type="button" aria-label="Clear search" onClick={() => setSearch('')} className="text-fg-secondary">
              <CloseIcon size={14} />
            </button>
          )}
        </label>
        <button type="button" title="Skin tone" aria-label="Skin tone" aria-expanded={toneOpen} onClick={() => setToneOpen((o) => !o)} className="rounded-lg p-1 text-xl hover:bg-surface-2">
          {SKIN_TONES[tone].preview}
        </button>
      </div>
      {toneOpen && (
        <div className="flex justify-around border-b border-subtle p-1.5" role="group" aria-label="Skin tones">
          {SKIN_TONES.map((t, i) => (
            <button
              key={t.label}
              type="button"
              title={t.label}
              aria-label={t.label}
              aria-pressed={i === tone}
              onClick={() => {
                setTone(i);
                writeSkinTone(i);
                setToneOpen(false);
              }}
              className={`rounded-lg p-1 text-xl ${i === tone ? 'bg-primary/20' : 'hover:bg-surface-2'}`}
            >
              {t.preview}
            </button>
          ))}
        </div>
      )}
      {!searching && (
        <div className="flex overflow-x-auto border-b border-subtle px-2 py-1" role="group" aria-label="Categories">
          {recent.length > 0 && barButton('recent', 'Recently Used', <ClockIcon size={18} />)}
          {EMOJI_CATEGORIES.map((c) => barButton(c.id, c.name, c.icon))}
        </div>
      )}
      <div ref={list} onScroll={onScroll} className="relative h-[280px] overflow-y-auto px-2 pb-2">
        {searching ? (
          results.length === 0 ? (
            <p className="flex h-full items-center justify-center text-sm text-fg-secondary">No emojis found</p>
          ) : (
            <>
              <p className="sticky top-0 bg-elevated py-1.5 text-xs font-semibold text-fg-secondary">
                {results.length} result{results.length === 1 ? '' : 's'}
              </p>
              {grid(results.map((e) => ({ emoji: e.emoji, title: e.name })))}
            </>
          )
        ) : (
          sections.map((s) => (
            <section key={s.id} data-section={s.id} aria-label={s.name}>
              <h3 className="sticky top-0 bg-elevated py-1.5 text-xs font-semibold text-fg-secondary">{s.name}</h3>
              {grid(s.items)}
            </section>
          ))
        )}
      </div>
    </div>
  );
}
