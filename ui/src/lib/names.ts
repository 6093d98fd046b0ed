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

// Initials of an account: first character of the first two words of the
// trimmed name, upper-cased; "?" for a name without words.
export function accountInitials(name: string): string {
  const words = name.trim().split(/\s+/).filter((w) => w.length > 0);
  if (words.length === 0) return '?';
  return words
    .slice(0, 2)
    .map((w) => [...w][0].toUpperCase())
    .join('');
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

const GRADIENTS: readonly string[] = [
  'linear-gradient(135deg, hsl(220 91% 54%), hsl(262 83% 58%))',
  'linear-gradient(135deg, hsl(262 83% 58%), hsl(330 81% 60%))',
  'linear-gradient(135deg, hsl(152 69% 40%), hsl(180 70% 45%))',
  'linear-gradient(135deg, hsl(36 90% 55%), hsl(15 80% 55%))',
  'linear-gradient(135deg, hsl(200 80% 50%), hsl(220 91% 54%))',
  'linear-gradient(135deg, hsl(340 75% 55%), hsl(10 80% 60%))',
  'linear-gradient(135deg, hsl(280 70% 50%), hsl(320 75% 55%))',
  'linear-gradient(135deg, hsl(170 65% 45%), hsl(200 70% 50%))',
];

// The hash behind avatar colours: like hashString, but the sum is kept
// exact (only the shifted value is wrapped to 32 bits), so long ids give
// values beyond 32 bits; the colour depends on that exact value.
export function avatarHash(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = text.charCodeAt(i) + ((h << 5) - h);
  return h;
}

// A stable gradient for a peer id: the same id always gets the same colours.
export function getAvatarGradient(id: string): string {
  return GRADIENTS[Math.abs(avatarHash(id)) % GRADIENTS.length];
}

// The key of a person's colour when only their name is known (a share read
// back from its stored text): the peer id of the one known person of that
// name, else the name itself.
export function colourKeyForName(name: string, people: readonly { peerId: string; displayName: string }[]): string {
  const named = people.filter((p) => p.displayName === name);
  return named.length === 1 ? named[0].peerId : name;
}

// "now", "{m}m", "{h}h" or "{d}d" since a time in milliseconds; a time in the
// future is "now".
export function formatShortAge(time: number, now = Date.now()): string {
  const elapsed = now - time;
  const minutes = Math.floor(elapsed / 60000);
  const hours = Math.floor(elapsed / 3600000);
  const days = Math.floor(elapsed / 86400000);
  if (minutes < 1) return 'now';
  if (minutes < 60) return `${minutes}m`;
  if (hours < 24) return `${hours}h`;
  return `${days}d`;
}

// A peer id as the boards show it: at most 16 characters whole, else the
// first 8, "..." and the last 6.
export const shortPeerId = (id: string) => (id.length <= 16 ? id : `${id.slice(0, 8)}...${id.slice(-6)}`);
