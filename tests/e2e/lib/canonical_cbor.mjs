// The pieces of canonical CBOR the raw peers and store checks of the tests
// write by hand: heads in shortest form, texts, signed integers, null for an
// absent text.
export function head(major, n) {
  const v = BigInt(n);
  const m = major << 5;
  if (v < 24n) return Buffer.from([m | Number(v)]);
  if (v < 0x100n) return Buffer.from([m | 24, Number(v)]);
  if (v < 0x10000n) return Buffer.from([m | 25, Number(v >> 8n), Number(v & 0xffn)]);
  const size = v < 0x100000000n ? 4 : 8;
  const out = Buffer.alloc(1 + size);
  out[0] = m | (size === 4 ? 26 : 27);
  if (size === 4) out.writeUInt32BE(Number(v), 1);
  else out.writeBigUInt64BE(v, 1);
  return out;
}
export const text = (s) => Buffer.concat([head(3, Buffer.byteLength(s)), Buffer.from(s, 'utf8')]);
export const int = (n) => (BigInt(n) >= 0n ? head(0, n) : head(1, -1n - BigInt(n)));
export const nullable = (s) => (s === null || s === undefined ? Buffer.from([0xf6]) : text(s));
