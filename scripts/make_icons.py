#!/usr/bin/env python3
"""Draws the program's icons into packaging/icons/ (run again after a change).

A teal disc with a white ring and a white dot, antialiased by 4x4 supersampling:
16x16.rgba (raw 8-bit RGBA, compiled in as the window icon) and the PNG files
16x16.png, 32x32.png, 128x128.png and 128x128@2x.png (256 pixels).
"""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "icons")
TEAL = (0x1f, 0x8a, 0x8a)
WHITE = (0xff, 0xff, 0xff)


def colour_at(x, y):
    """Colour and coverage of the point (x, y) in the unit square."""
    dx, dy = x - 0.5, y - 0.5
    r = (dx * dx + dy * dy) ** 0.5
    if r > 0.47:
        return None
    if 0.30 <= r <= 0.38 or (dx - 0.0) ** 2 + (dy + 0.0) ** 2 <= 0.10 ** 2:
        return WHITE
    return TEAL


def draw(size):
    samples = 4
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits:
                pixels += bytes(round(acc[i] / hits) for i in range(3))
                pixels.append(round(255 * hits / (samples * samples)))
            else:
                pixels += b"\0\0\0\0"
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    os.makedirs(OUT, exist_ok=True)
    small = draw(16)
    assert len(small) == 1024
    with open(os.path.join(OUT, "16x16.rgba"), "wb") as f:
        f.write(small)
    for name, size in (("16x16", 16), ("32x32", 32), ("128x128", 128), ("128x128@2x", 256)):
        with open(os.path.join(OUT, name + ".png"), "wb") as f:
            f.write(png(size, small if size == 16 else draw(size)))


if __name__ == "__main__":
    main()
