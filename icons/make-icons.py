#!/usr/bin/env python3
"""Draws the program's icons: a page with a folded corner, a red bookmark
ribbon and a green plus sign. The windows' own 16 and 32 pixel icons are
4-bit indexed PNGs on the 16-colour VGA palette, drawn pixel by pixel. The
launcher's 48 to 256 pixel icons and the scalable SVG are the same picture in
the same colours, as shapes laid out again for each size: every edge that can
sit on a pixel boundary does, and only the slanted edges are antialiased.

Usage: icons/make-icons.py [output folder]
  (default: icons/, the folder the program, the viewer and the packaging
  take them from)
Needs only the Python standard library; the output is byte-for-byte stable.
"""

import math
import os
import struct
import sys
import zlib

VGA = [
    (0x00, 0x00, 0x00), (0x00, 0x00, 0xAA), (0x00, 0xAA, 0x00), (0x00, 0xAA, 0xAA),
    (0xAA, 0x00, 0x00), (0xAA, 0x00, 0xAA), (0xAA, 0x55, 0x00), (0xAA, 0xAA, 0xAA),
    (0x55, 0x55, 0x55), (0x55, 0x55, 0xFF), (0x55, 0xFF, 0x55), (0x55, 0xFF, 0xFF),
    (0xFF, 0x55, 0x55), (0xFF, 0x55, 0xFF), (0xFF, 0xFF, 0x55), (0xFF, 0xFF, 0xFF),
]

# Magenta is the see-through entry, as in the old icon editors.
CLEAR = 5
K, GREEN, RED, GREY, DGREY, BLUE, LGREEN, LRED, WHITE = 0, 2, 4, 7, 8, 9, 10, 12, 15


class Canvas:
    def __init__(self, size):
        self.size = size
        self.px = [[CLEAR] * size for _ in range(size)]

    def set(self, x, y, c):
        if 0 <= x < self.size and 0 <= y < self.size:
            self.px[y][x] = c

    def get(self, x, y):
        if 0 <= x < self.size and 0 <= y < self.size:
            return self.px[y][x]
        return None

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.set(x, y, c)

    def hline(self, x0, x1, y, c):
        self.rect(x0, y, x1, y, c)

    def vline(self, x, y0, y1, c):
        self.rect(x, y0, x, y1, c)


def page(cv, left, top, right, bottom, fold):
    """White sheet with a black outline and its top-right corner folded down."""
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            if x - (right - fold) > y - top:
                continue  # cut-off corner
            edge = x in (left, right) or y in (top, bottom) or x - (right - fold) == y - top
            cv.set(x, y, K if edge else WHITE)
    # The folded flap: a grey triangle under the diagonal.
    for i in range(fold + 1):
        y = top + i
        cv.set(right - fold, y, K)
        for x in range(right - fold + 1, right - fold + i):
            cv.set(x, y, GREY)
    cv.hline(right - fold, right, top + fold, K)
    # A soft shadow along the inner right and bottom edges.
    for y in range(top + fold + 1, bottom):
        cv.set(right - 1, y, GREY)
    cv.hline(left + 1, right - 1, bottom - 1, GREY)


def ribbon(cv, left, right, top, bottom):
    """A red ribbon hanging from the page's top edge with a V notch at its end."""
    mid = (left + right) // 2
    cv.rect(left, top, right, bottom, RED)
    cv.vline(left, top, bottom, LRED)
    notch = (right - left) // 2
    for i in range(notch):
        y = bottom - i
        for x in range(mid - (notch - 1 - i), mid + (notch - i)):
            cv.set(x, y, WHITE)


def plus(cv, cx, cy, arm, thick):
    """A green plus sign with a black outline, centred on (cx, cy)."""
    half = thick // 2
    inside = set()
    for d in range(-arm, arm + 1):
        for t in range(-half, half + 1):
            inside.add((cx + d, cy + t))
            inside.add((cx + t, cy + d))
    for x, y in inside:
        cv.set(x, y, LGREEN)
    # Darker lower-right edge for depth where the arms are wide enough for it;
    # an outline around the whole shape.
    if thick > 1:
        for x, y in inside:
            if (x + 1, y) not in inside or (x, y + 1) not in inside:
                cv.set(x, y, GREEN)
    for x, y in inside:
        for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1), (1, 1), (-1, -1), (1, -1), (-1, 1)):
            n = (x + dx, y + dy)
            if n not in inside:
                cv.set(*n, K)


def draw32():
    cv = Canvas(32)
    page(cv, 4, 1, 24, 30, 7)
    for y in (5, 8):
        cv.hline(13, 15, y, BLUE)
    cv.hline(13, 21, 11, BLUE)
    for y in (15, 18, 21, 24, 27):
        cv.hline(7, 21 if y < 18 else 17, y, DGREY)
    ribbon(cv, 7, 11, 1, 13)
    plus(cv, 24, 23, 5, 3)
    return cv


def draw16():
    cv = Canvas(16)
    page(cv, 1, 0, 12, 15, 4)
    cv.hline(7, 7, 3, BLUE)
    cv.hline(7, 8, 5, BLUE)
    for y in (8, 10, 12):
        cv.hline(3, 9 if y == 8 else 6, y, DGREY)
    ribbon(cv, 3, 5, 0, 6)
    plus(cv, 12, 12, 2, 1)
    return cv


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(cv):
    raw = bytearray()
    for row in cv.px:
        raw.append(0)  # no filter
        for i in range(0, cv.size, 2):
            raw.append(row[i] << 4 | row[i + 1])
    ihdr = struct.pack(">IIBBBBB", cv.size, cv.size, 4, 3, 0, 0, 0)
    plte = bytes(v for rgb in VGA for v in rgb)
    trns = bytes([255] * CLEAR + [0])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"PLTE", plte) +
            chunk(b"tRNS", trns) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


# The launcher sizes. Each is laid out on the 32 pixel icon's grid, scaled and
# rounded to whole pixels, with its own line widths: outline, text line, bevel.
LARGE = {48: (1, 2, 1), 64: (2, 2, 1), 128: (3, 4, 2), 256: (6, 8, 4)}
SCALABLE = 256


def rect(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def layout(size):
    """The picture at one size: (colour, polygons) painted in order."""
    w, line, bevel = LARGE[size]
    s = size / 32

    def r(v):
        return math.floor(v * s + 0.5)

    rt2 = math.sqrt(2)
    shapes = []
    left, top, right, bottom, fold = r(4), r(1), r(25), r(31), r(7)
    # The sheet: outline, then the white inside. The cut corner's edge moves
    # in by the outline's width too, so the outline is even all round.
    shapes.append((VGA[K], [[(left, top), (right - fold, top), (right, top + fold),
                             (right, bottom), (left, bottom)]]))
    shapes.append((VGA[WHITE], [[(left + w, top + w), (right - fold + w - w * rt2, top + w),
                                 (right - w, top + fold - w + w * rt2), (right - w, bottom - w),
                                 (left + w, bottom - w)]]))
    # The soft shadow inside the right and bottom edges.
    shadow = max(1, r(1))
    shapes.append((VGA[GREY], [rect(right - w - shadow, top + fold, right - w, bottom - w),
                               rect(left + w, bottom - w - shadow, right - w, bottom - w)]))
    # The folded flap.
    shapes.append((VGA[K], [[(right - fold, top), (right - fold, top + fold), (right, top + fold)]]))
    shapes.append((VGA[GREY], [[(right - fold + w, top + w + w * rt2),
                                (right - fold + w, top + fold - w),
                                (right - w - w * rt2, top + fold - w)]]))
    # Text: three short blue lines beside the ribbon, grey ones below, all
    # on one whole-pixel pitch so the gaps stay even.
    pitch = math.floor(3 * s)
    for i, x1 in enumerate((16, 16, 22)):
        y = r(5) + i * pitch
        shapes.append((VGA[BLUE], [rect(r(13), y, r(x1), y + line)]))
    for i, x1 in enumerate((22, 22, 18, 18, 18)):
        y = r(15) + i * pitch
        shapes.append((VGA[DGREY], [rect(r(7), y, r(x1), y + line)]))
    # The ribbon hangs over the sheet's top edge and ends in a V notch; its
    # left edge catches the light.
    x0, x1, end = r(7), r(12), r(14)
    mid, notch, light = (x0 + x1) / 2, r(2.5), max(1, r(1))
    shapes.append((VGA[RED], [[(x0, top), (x1, top), (x1, end), (mid, end - notch), (x0, end)]]))
    shapes.append((VGA[LRED], [[(x0, top), (x0 + light, top),
                                (x0 + light, end - notch * light / (mid - x0)), (x0, end)]]))
    # The plus sign: outline, dark green, and light green above and left of
    # the bevel.
    cx, cy, arm, half = 24.5, 23.5, 5.5, 1.5

    def plus(grow, cut=0):
        return [rect(r(cx - arm) - grow, r(cy - half) - grow, r(cx + arm) + grow - cut,
                     r(cy + half) + grow - cut),
                rect(r(cx - half) - grow, r(cy - arm) - grow, r(cx + half) + grow - cut,
                     r(cy + arm) + grow - cut)]

    shapes.append((VGA[K], plus(w)))
    shapes.append((VGA[GREEN], plus(0)))
    shapes.append((VGA[LGREEN], plus(0, bevel)))
    return shapes


def coverage(size, polygons, rows=16):
    """How much of each pixel the polygons cover (non-zero rule), 0 to 1:
    exact across a row, sampled on `rows` lines down each pixel."""
    edges = [(p[i], p[(i + 1) % len(p)]) for p in polygons for i in range(len(p))]
    cover = [[0.0] * size for _ in range(size)]
    for py in range(size):
        acc = cover[py]
        for k in range(rows):
            y = py + (k + 0.5) / rows
            hits = []
            for (xa, ya), (xb, yb) in edges:
                if (ya <= y) != (yb <= y):
                    hits.append((xa + (y - ya) * (xb - xa) / (yb - ya), 1 if yb > ya else -1))
            hits.sort()
            winding = 0
            for i, (x, d) in enumerate(hits[:-1]):
                winding += d
                if winding == 0:
                    continue
                xa, xb = max(x, 0.0), min(hits[i + 1][0], float(size))
                if xb <= xa:
                    continue
                ia, ib = int(xa), int(xb)
                if ia == ib:
                    acc[ia] += (xb - xa) / rows
                    continue
                acc[ia] += (ia + 1 - xa) / rows
                for px in range(ia + 1, ib):
                    acc[px] += 1.0 / rows
                if ib < size:
                    acc[ib] += (xb - ib) / rows
    return cover


def render(size):
    """RGBA rows of the picture at one size, painted shape over shape."""
    rgba = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]
    for colour, polygons in layout(size):
        cover = coverage(size, polygons)
        for y in range(size):
            row, crow = rgba[y], cover[y]
            for x in range(size):
                a = min(crow[x], 1.0)
                if a <= 0:
                    continue
                r0, g0, b0, a0 = row[x]
                out = a + a0 * (1 - a)
                mix = [(c * a + c0 * a0 * (1 - a)) / out
                       for c, c0 in zip(colour, (r0, g0, b0))]
                row[x] = (*mix, out)
    return [bytes(v for px in row for v in (round(px[0]), round(px[1]), round(px[2]),
                                            round(px[3] * 255)))
            for row in rgba]


def png_rgba(rows):
    """An 8-bit RGBA PNG; each row takes the filter that packs it smallest."""
    size = len(rows)
    raw, prev = bytearray(), bytes(size * 4)
    for row in rows:
        best = None
        for kind in range(5):
            out = bytearray()
            for i, v in enumerate(row):
                a = row[i - 4] if i >= 4 else 0
                b = prev[i]
                c = prev[i - 4] if i >= 4 else 0
                if kind == 1:
                    v -= a
                elif kind == 2:
                    v -= b
                elif kind == 3:
                    v -= (a + b) // 2
                elif kind == 4:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    v -= a if pa <= pb and pa <= pc else b if pb <= pc else c
                out.append(v & 0xFF)
            cost = sum(v if v < 128 else 256 - v for v in out)
            if best is None or cost < best[0]:
                best = (cost, kind, out)
        raw.append(best[1])
        raw += best[2]
        prev = row
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def svg():
    """The scalable icon: the 256 pixel layout as filled paths."""
    def num(v):
        return f"{v:.3f}".rstrip("0").rstrip(".")

    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             f'<svg xmlns="http://www.w3.org/2000/svg" width="{SCALABLE}" '
             f'height="{SCALABLE}" viewBox="0 0 {SCALABLE} {SCALABLE}">',
             "  <title>Tapstash</title>"]
    for colour, polygons in layout(SCALABLE):
        d = " ".join("M" + " L".join(f"{num(x)},{num(y)}" for x, y in p) + " Z"
                     for p in polygons)
        lines.append(f'  <path fill="#{colour[0]:02x}{colour[1]:02x}{colour[2]:02x}" d="{d}"/>')
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else here
    os.makedirs(folder, exist_ok=True)
    for size in LARGE:
        with open(os.path.join(folder, f"tapstash-{size}.png"), "wb") as f:
            f.write(png_rgba(render(size)))
    with open(os.path.join(folder, "tapstash.svg"), "w", encoding="utf-8") as f:
        f.write(svg())
    for size, draw in ((16, draw16), (32, draw32)):
        cv = draw()
        with open(os.path.join(folder, f"tapstash-{size}.png"), "wb") as f:
            f.write(png(cv))
        if os.environ.get("ICON_ASCII"):
            key = {K: "#", GREEN: "g", RED: "R", GREY: ":", DGREY: "=", BLUE: "~",
                   LGREEN: "+", LRED: "r", WHITE: "."}
            for row in cv.px:
                print("".join(" " if c == CLEAR else key[c] for c in row))


if __name__ == "__main__":
    main()
