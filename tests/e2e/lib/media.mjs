// Media files made up for the page's tests.
import { randomBytes } from 'node:crypto';
import { deflateSync } from 'node:zlib';

const crc = (buf) => {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
};
const chunk = (type, data) => {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
};
const head = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// A PNG picture of `width` x `height` pixels in one colour (RGBA bytes).
export function pngPicture(width, height, rgba = [0x33, 0x66, 0xcc, 0xff]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 4).map((_, i) => rgba[i % 4])]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([head, chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// A PNG of exactly `size` bytes: a 1x1 image with a private chunk as padding
// (of zeros, or of noise: bytes as incompressible as a photo's).
export function png(size, { noise = false } = {}) {
  const ihdr = chunk('IHDR', Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0]));
  const idat = chunk('IDAT', deflateSync(Buffer.from([0, 0x33, 0x66, 0xcc, 0xff])));
  const end = chunk('IEND', Buffer.alloc(0));
  const fixed = head.length + ihdr.length + idat.length + end.length + 12;
  const pad = chunk('prVt', noise ? randomBytes(size - fixed) : Buffer.alloc(size - fixed));
  return Buffer.concat([head, ihdr, idat, pad, end]);
}

// A mono 16-bit WAV of `seconds` of a 440 Hz tone at 8 kHz.
export function wav(seconds) {
  const samples = Math.round(8000 * seconds);
  const out = Buffer.alloc(44 + samples * 2);
  out.write('RIFF', 0, 'ascii');
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write('WAVEfmt ', 8, 'ascii');
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(8000, 24);
  out.writeUInt32LE(16000, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36, 'ascii');
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) out.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 8000)), 44 + i * 2);
  return out;
}

// The head of an AVI video (a RIFF "AVI " file) padded to `size` bytes.
export function avi(size) {
  const out = Buffer.alloc(size);
  out.write('RIFF', 0, 'ascii');
  out.writeUInt32LE(size - 8, 4);
  out.write('AVI LIST', 8, 'ascii');
  return out;
}
