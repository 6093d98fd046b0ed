import { hashString } from './names';

export const ADJECTIVES = [
  'Swift', 'Brave', 'Calm', 'Clever', 'Eager', 'Gentle', 'Happy', 'Jolly', 'Kind', 'Lively', 'Merry', 'Noble',
  'Proud', 'Quick', 'Quiet', 'Sleek', 'Smart', 'Sunny', 'Warm', 'Wise', 'Bold', 'Bright', 'Cool', 'Crisp',
  'Dapper', 'Fresh', 'Grand', 'Lucky', 'Neat', 'Sharp', 'Vivid', 'Witty',
] as const;

export const ANIMALS = [
  'Falcon', 'Wolf', 'Bear', 'Eagle', 'Hawk', 'Lion', 'Tiger', 'Otter', 'Fox', 'Deer', 'Owl', 'Raven', 'Swan',
  'Crane', 'Heron', 'Panda', 'Koala', 'Dolphin', 'Whale', 'Seal', 'Lynx', 'Badger', 'Hare', 'Finch', 'Robin',
  'Sparrow', 'Jay', 'Wren', 'Lark', 'Dove', 'Elk', 'Moose',
] as const;

// A readable name for a peer without one: adjective and animal chosen from
// the peer id's hash. Math.abs of a 32-bit int never overflows in JS.
export function peerPseudonym(peerId: string): string {
  const h = hashString(peerId);
  return `${ADJECTIVES[Math.abs(h) % 32]} ${ANIMALS[Math.abs(h >> 8) % 32]}`;
}
