#!/usr/bin/env python3
"""Draws the shield that the service manager's install buttons carry (Linux
has no elevation shield of its own) as PNG files of the given sizes, with
nothing but the standard library: 8x8 supersampling per pixel."""
import math
import struct
import sys
import zlib

BLUE = (31, 95, 191)
GOLD = (242, 190, 24)
OUTLINE = (28, 43, 77)


def half_width(y):
    """Half the shield's width at height y (0 top, 1 bottom), or None outside."""
    if y < 0.06 or y > 0.96:
        return None
    if y < 0.52:
        return 0.40
    t = (y - 0.52) / 0.44
    return 0.40 * math.sqrt(max(0.0, 1.0 - t * t))


def inside(x, y, inset):
    w = half_width(y)
    if w is None:
        return False
    if y < 0.06 + inset or y > 0.96 - inset * 1.6:
        return False
    return abs(x - 0.5) <= w - inset


def colour_at(x, y, size):
    inset = 1.15 / size
    if not inside(x, y, 0.0):
        return None
    if not inside(x, y, inset):
        return OUTLINE
    quarter = BLUE if (x < 0.5) == (y < 0.45) else GOLD
    light = 1.0 + 0.25 * (0.45 - y)  # lit from above
    return tuple(min(255, int(c * light)) for c in quarter)


def render(size, samples=8):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size, size)
                    if c is not None:
                        covered += 1
                        for i in range(3):
                            total[i] += c[i]
            if covered:
                row += bytes(t // covered for t in total) + bytes([255 * covered // (samples * samples)])
            else:
                row += bytes(4)
        rows.append(bytes([0]) + bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    directory = sys.argv[1] if len(sys.argv) > 1 else "."
    for size in (16, 32):
        with open(f"{directory}/shield-{size}.png", "wb") as out:
            out.write(png(size, render(size)))
