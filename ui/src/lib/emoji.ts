// Skin tones, and the picker's recent list and tone kept in local storage.
export const SKIN_TONES = [
  { label: 'Default', modifier: '', preview: '👋' },
  { label: 'Light', modifier: '\u{1F3FB}', preview: '👋🏻' },
  { label: 'Medium-Light', modifier: '\u{1F3FC}', preview: '👋🏼' },
  { label: 'Medium', modifier: '\u{1F3FD}', preview: '👋🏽' },
  { label: 'Medium-Dark', modifier: '\u{1F3FE}', preview: '👋🏾' },
  { label: 'Dark', modifier: '\u{1F3FF}', preview: '👋🏿' },
] as const;

export const TONE_CAPABLE = new Set(
  [
    '👍', '👎', '👋', '✋', '👏', '🙌', '🙏', '💪', '👈', '👉', '👆', '👇', '✌️', '🖖', '🤘', '🤙', '🤞', '🤟', '🤚', '🤛',
    '🤜', '🤝', '✍️', '💅', '🤳', '👦', '👧', '👨', '👩', '👴', '👵', '👶', '👼', '🎅', '🤶', '👸', '🤴', '👰', '🤵', '🤰',
    '🤱', '🙇', '💁', '🙅', '🙆', '🙋', '🤦', '🤷', '💆', '💇', '🚶', '🏃', '💃', '🕺', '🧖', '🧗', '🧘', '🧙', '🧚', '🧛',
    '🧜', '🧝', '🧞', '🧟',
  ],
);

export const RECENT_KEY = 'ostrel-recent-emojis';
export const TONE_KEY = 'ostrel-emoji-skin-tone';
export const MAX_RECENT = 32;

export function applySkinTone(emoji: string, tone: number): string {
  if (tone <= 0 || tone >= SKIN_TONES.length || !TONE_CAPABLE.has(emoji)) return emoji;
  return emoji + SKIN_TONES[tone].modifier;
}

export function readRecentEmojis(): string[] {
  try {
    const raw = localStorage.getItem(RECENT_KEY);
    if (!raw) return [];
    const list: unknown = JSON.parse(raw);
    return Array.isArray(list) ? list.filter((e): e is string => typeof e === 'string').slice(0, MAX_RECENT) : [];
  } catch {
    return [];
  }
}

export function addRecentEmoji(emoji: string): string[] {
  const list = [emoji, ...readRecentEmojis().filter((e) => e !== emoji)].slice(0, MAX_RECENT);
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // storage unusable: the list holds for this picker only
  }
  return list;
}

export function readSkinTone(): number {
  try {
    const tone = parseInt(localStorage.getItem(TONE_KEY) ?? '', 10);
    return tone >= 0 && tone < SKIN_TONES.length ? tone : 0;
  } catch {
    return 0;
  }
}

export function writeSkinTone(tone: number): void {
  try {
    localStorage.setItem(TONE_KEY, String(tone));
  } catch {
    // ignored
  }
}
