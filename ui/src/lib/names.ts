// Initials and short ids shown beside avatars.

// First character of each space-separated word, upper-cased, at most two
// ("sky river moon" gives "SR"); pieces from repeated spaces add nothing.
export function getInitials(name: string): string {
  return name
    .split(' ')
    .map((piece) => piece.charAt(0))
    .join('')
    .toUpperCase()
    .slice(0, 2);
}

// "12D3KooW" + "..." + "abcdef": the first `head` and last `tail` characters.
export function shortId(id: string, head: number, tail: number): string {
  if (id.length <= head + tail) return id;
  return `${id.slice(0, head)}...${id.slice(id.length - tail)}`;
}

// Java-style string hash over UTF-16 code units, wrapped to signed 32 bits.
export function hashString(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) {
    h = ((h << 5) - h + text.charCodeAt(i)) | 0;
  }
  return h;
}

const GRADIENTS: readonly [string, string][] = [
  ['#3b82f6', '#8b5cf6'],
  ['#22c55e', '#14b8a6'],
  ['#f97316', '#f59e0b'],
  ['#ec4899', '#8b5cf6'],
  ['#ef4444', '#f97316'],
  ['#14b8a6', '#3b82f6'],
  ['#8b5cf6', '#ec4899'],
  ['#f59e0b', '#ef4444'],
];

// A stable gradient for a peer id: the same id always gets the same colours.
export function getAvatarGradient(id: string): string {
  const [from, to] = GRADIENTS[Math.abs(hashString(id)) % GRADIENTS.length];
  return `linear-gradient(135deg, ${from}, ${to})`;
}
