#!/usr/bin/env python3
"""Reads an X screen dump (xwd -root), writes it as a PNG for a person to
look at, and passes when something was drawn on it: more than a few distinct
colours (an empty Xvfb screen has one or two).

    screen_check.py screen.xwd screen.png
"""
import struct
import sys
import zlib

MIN_COLOURS = 16


def read_xwd(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 100:
        sys.exit(f"{path}: no screen dump")
    fields = struct.unpack(">25I", data[:100])
    header_size, version, fmt, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14:17]
    ncolors = fields[19]
    if version != 7 or fmt != 2 or bits_per_pixel not in (24, 32):
        sys.exit(f"{path}: expected a 24- or 32-bit ZPixmap dump (version {version}, format {fmt}, {bits_per_pixel} bpp)")
    size = bits_per_pixel // 8
    pixels = data[header_size + 12 * ncolors:]
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * size]
        row = bytearray()
        for x in range(width):
            v = int.from_bytes(line[x * size:(x + 1) * size], "little" if order == "<" else "big")
            row += bytes((((v & red_mask) >> rs) & 0xFF, ((v & green_mask) >> gs) & 0xFF, ((v & blue_mask) >> bs) & 0xFF))
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def main():
    width, height, rows = read_xwd(sys.argv[1])
    if len(sys.argv) > 2:
        write_png(sys.argv[2], width, height, rows)
    colours = set()
    for row in rows:
        for i in range(0, len(row), 3):
            colours.add(row[i:i + 3])
        if len(colours) > MIN_COLOURS:
            return 0
    print(f"screen_check: only {len(colours)} colours on the screen")
    return 1


if __name__ == "__main__":
    sys.exit(main())
