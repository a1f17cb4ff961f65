#!/usr/bin/env python3
"""Draws the program icon (icon-256.png: window icon and logo; icon-64.png:
tray icon). Run once; the PNGs are kept in the repository."""
import math
import os
import struct
import zlib

ACCENT_TOP = (72, 128, 255)
ACCENT_BOTTOM = (36, 84, 224)
WHITE = (255, 255, 255)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def rounded_box_inside(x, y, size, radius):
    # Signed test against a square [0, size] with rounded corners.
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return math.hypot(x - cx, y - cy) <= radius and 0 <= x <= size and 0 <= y <= size


def shade(x, y):
    """Colour and alpha at a point of the 256 x 256 design space."""
    if not rounded_box_inside(x, y, 256.0, 58.0):
        return None
    t = y / 256.0
    bg = tuple(ACCENT_TOP[i] * (1 - t) + ACCENT_BOTTOM[i] * t for i in range(3))
    # A ring (the "Q"), its tail, and three mesh nodes joined by threads.
    cx, cy, r = 116.0, 116.0, 64.0
    ring = abs(math.hypot(x - cx, y - cy) - r) <= 11.0
    tail = seg_dist(x, y, 150, 150, 204, 204) <= 13.0
    nodes = [(cx + r * math.cos(a), cy + r * math.sin(a)) for a in (math.radians(200), math.radians(320), math.radians(80))]
    thread = any(seg_dist(x, y, *nodes[i], *nodes[(i + 1) % 3]) <= 4.0 for i in range(3))
    node = any(math.hypot(x - nx, y - ny) <= 19.0 for nx, ny in nodes)
    if ring or tail or thread or node:
        return WHITE
    return bg


def render(size, samples=4):
    scale = 256.0 / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    c = shade(x, y)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = samples * samples
            a = acc[3] / n
            if acc[3]:
                rgb = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(a * 255)])
        rows.append(bytes(row))
    return rows


def write_png(path, size, rows):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for size in (256, 64):
        write_png(os.path.join(here, f"icon-{size}.png"), size, render(size))
