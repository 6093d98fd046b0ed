import { describe, expect, it } from 'vitest';

import { ByteCache } from './byteCache';

describe('ByteCache', () => {
  it('evicts the least recently used until the bytes fit', () => {
    const gone: string[] = [];
    const c = new ByteCache<string>(10, (v) => gone.push(v));
    c.set('a', 'A', 4);
    c.set('b', 'B', 4);
    expect(c.get('a')).toBe('A');
    c.set('c', 'C', 4);
    expect(gone).toEqual(['B']);
    expect(c.bytes).toBe(8);
    expect(c.get('b')).toBeUndefined();
  });

  it('keeps no value larger than the limit and replaces a key in place', () => {
    const gone: string[] = [];
    const c = new ByteCache<string>(10, (v) => gone.push(v));
    c.set('big', 'BIG', 11);
    expect(c.size).toBe(0);
    c.set('a', 'A1', 3);
    c.set('a', 'A2', 5);
    expect(gone).toEqual(['BIG', 'A1']);
    expect(c.bytes).toBe(5);
    c.delete('a');
    expect(c.bytes).toBe(0);
    expect(gone).toEqual(['BIG', 'A1', 'A2']);
  });
});
