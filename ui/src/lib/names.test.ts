import { describe, expect, it } from 'vitest';

import { colourKeyForName, getAvatarGradient } from './names';

const GRADIENT = [
  'linear-gradient(135deg, hsl(220 91% 54%), hsl(262 83% 58%))',
  'linear-gradient(135deg, hsl(262 83% 58%), hsl(330 81% 60%))',
  'linear-gradient(135deg, hsl(152 69% 40%), hsl(180 70% 45%))',
  'linear-gradient(135deg, hsl(36 90% 55%), hsl(15 80% 55%))',
  'linear-gradient(135deg, hsl(200 80% 50%), hsl(220 91% 54%))',
  'linear-gradient(135deg, hsl(340 75% 55%), hsl(10 80% 60%))',
  'linear-gradient(135deg, hsl(280 70% 50%), hsl(320 75% 55%))',
  'linear-gradient(135deg, hsl(170 65% 45%), hsl(200 70% 50%))',
];

describe('a person has one avatar colour, from their peer id', () => {
  // Long ids pass 32 bits, and a hash beyond it must not be wrapped.
  it.each([
    ['', 0],
    ['x', 0],
    ['Ann Page', 6],
    ['12D3KooWGzh8sQ5n4wM3hK7Yp1v9bLxWcXf2gS6tTqEuUaRrNnDd', 5],
    ['12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf', 5],
    ['ü漢字😀', 4],
  ])('%j gets gradient %i', (id, index) => {
    expect(getAvatarGradient(id)).toBe(GRADIENT[index]);
  });

  const ann = { peerId: '12D3KooWann', displayName: 'Ann Page' };
  const ben = { peerId: '12D3KooWben', displayName: 'Ben Ross' };
  const otherAnn = { peerId: '12D3KooWother', displayName: 'Ann Page' };
  it.each([
    ['the one person of that name', 'Ann Page', [ann, ben], '12D3KooWann'],
    ['nobody of that name', 'Cy Lee', [ann, ben], 'Cy Lee'],
    ['two people of that name', 'Ann Page', [ann, otherAnn], 'Ann Page'],
    ['names match exactly', 'ann page', [ann], 'ann page'],
    ['no people known', 'Ann Page', [], 'Ann Page'],
  ])('a name known only from a share: %s', (_, name, people, key) => {
    expect(colourKeyForName(name, people)).toBe(key);
  });
});
