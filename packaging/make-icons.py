#!/usr/bin/env python3
"""Draws the program's icons: a page with a folded corner, a red bookmark
ribbon and a green plus sign, as 4-bit indexed PNGs on the 16-colour VGA
palette. Each size is drawn on its own pixel grid so both stay crisp.

Usage: packaging/make-icons.py [output folder]   (default: app/icons)
Needs only the Python standard library; the output is byte-for-byte stable.
"""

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


def png(cv):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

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


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "app", "icons")
    os.makedirs(out, exist_ok=True)
    for size, draw in ((16, draw16), (32, draw32)):
        cv = draw()
        with open(os.path.join(out, f"tapstash-{size}.png"), "wb") as f:
            f.write(png(cv))
        if os.environ.get("ICON_ASCII"):
            key = {K: "#", GREEN: "g", RED: "R", GREY: ":", DGREY: "=", BLUE: "~",
                   LGREEN: "+", LRED: "r", WHITE: "."}
            for row in cv.px:
                print("".join(" " if c == CLEAR else key[c] for c in row))


if __name__ == "__main__":
    main()
