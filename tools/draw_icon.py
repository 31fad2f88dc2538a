#!/usr/bin/env python3
"""Draws the Lumivex application icon (ui/icon.png, 128 x 128 RGBA).

A strong blue rounded square with transparent corners; in its centre a white
chip whose navy core holds four coloured dots (blue, orange, purple, green in
a two-by-two grid); from the middle of each chip side a thin pale-blue lead
runs outwards and ends in a small round pad.

Uses only the standard library: shapes are tested at 4 x 4 points per pixel
for smooth edges, and the PNG is written with zlib and struct.

Usage: tools/draw_icon.py [OUTPUT]   (default: ui/icon.png beside this tool)
"""
import os
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4  # per axis, per pixel


def hex_rgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def rounded_rect(x0, y0, x1, y1, r):
    """A test for points inside the rectangle [x0,x1]x[y0,y1] with corner radius r."""
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def layers():
    """Shapes from bottom to top, each with its colour."""
    blue = hex_rgb("#1e6bff")
    white = (255, 255, 255)
    navy = hex_rgb("#123a99")
    lead = hex_rgb("#b9d0ff")
    out = [(rounded_rect(4, 4, 124, 124, 28), blue)]

    # Leads from the middle of each chip side, ending in a round pad.
    c = SIZE / 2
    half_w = 1.5
    chip0, chip1 = 38, 90
    pad_at = 17  # distance of a pad's centre from the icon's edge
    out += [
        (rect(c - half_w, pad_at, c + half_w, chip0 + 2), lead),
        (rect(c - half_w, chip1 - 2, c + half_w, SIZE - pad_at), lead),
        (rect(pad_at, c - half_w, chip0 + 2, c + half_w), lead),
        (rect(chip1 - 2, c - half_w, SIZE - pad_at, c + half_w), lead),
    ]
    for px, py in ((c, pad_at), (c, SIZE - pad_at), (pad_at, c), (SIZE - pad_at, c)):
        out.append((circle(px, py, 5), lead))

    out.append((rounded_rect(chip0, chip0, chip1, chip1, 10), white))
    out.append((rounded_rect(46, 46, 82, 82, 6), navy))

    dots = [
        ((56, 56), "#4f8dff"),  # blue, top left
        ((72, 56), "#f0960f"),  # orange, top right
        ((56, 72), "#a066ee"),  # purple, bottom left
        ((72, 72), "#2bb866"),  # green, bottom right
    ]
    for (dx, dy), colour in dots:
        out.append((circle(dx, dy, 5), hex_rgb(colour)))
    return out


def render():
    shapes = layers()
    rows = []
    step = 1.0 / SAMPLES
    total = SAMPLES * SAMPLES
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                y = py + (sy + 0.5) * step
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) * step
                    for test, colour in reversed(shapes):
                        if test(x, y):
                            r += colour[0]
                            g += colour[1]
                            b += colour[2]
                            a += 1
                            break
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / total)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every line
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "ui", "icon.png")
    data = png(render())
    tmp = target + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, target)


if __name__ == "__main__":
    main()
