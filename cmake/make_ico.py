#!/usr/bin/env python3
"""Writes the program icon in seven sizes: the 256 x 256 RGBA picture and six
smaller copies of it (area-averaged, alpha-weighted). Either the Windows icon,
each size stored as a PNG entry, or one PNG per size laid out as the icon
theme wants them (DIR/<n>x<n>/apps/NAME.png):

    make_ico.py icon-256.png quillmesh.ico
    make_ico.py --theme icon-256.png DIR NAME
"""
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)


def read_png_rgba(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    pos, idat, header = 8, b"", None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        sys.exit(f"{path}: expected 8-bit RGBA without interlacing")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def shrink(width, rows, size):
    """Averages each size-th block of the picture; colour weighted by alpha."""
    step = width / size
    out = []
    for oy in range(size):
        y0, y1 = int(oy * step), max(int(oy * step) + 1, int((oy + 1) * step))
        line = bytearray()
        for ox in range(size):
            x0, x1 = int(ox * step), max(int(ox * step) + 1, int((ox + 1) * step))
            r = g = b = a = 0
            n = 0
            for y in range(y0, y1):
                row = rows[y]
                for x in range(x0, x1):
                    pr, pg, pb, pa = row[x * 4:x * 4 + 4]
                    r += pr * pa
                    g += pg * pa
                    b += pb * pa
                    a += pa
                    n += 1
            if a:
                line += bytes((round(r / a), round(g / a), round(b / a), round(a / n)))
            else:
                line += b"\x00\x00\x00\x00"
        out.append(bytes(line))
    return out


def png_bytes(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def sized_pngs(source):
    width, height, rows = read_png_rgba(source)
    if width != height or width < max(SIZES):
        sys.exit(f"{source}: expected a square picture of at least {max(SIZES)} pixels")
    return [png_bytes(s, rows if s == width else shrink(width, rows, s)) for s in SIZES]


def write_theme(source, folder, name):
    for size, image in zip(SIZES, sized_pngs(source)):
        apps = os.path.join(folder, f"{size}x{size}", "apps")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, f"{name}.png"), "wb") as f:
            f.write(image)


def write_ico(source, target):
    images = sized_pngs(source)
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b"".join(images)
    with open(target, "wb") as f:
        f.write(out)


def main():
    if sys.argv[1] == "--theme":
        write_theme(*sys.argv[2:5])
    else:
        write_ico(sys.argv[1], sys.argv[2])


if __name__ == "__main__":
    main()
