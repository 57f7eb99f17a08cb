#!/usr/bin/env python3
"""Draws the component's icon and writes it for the resource compiler.

The drawing: a white sheet in perspective with a cyan band along its top edge and a grey
shadow at its lower right, on a transparent background. Three images are written, each as a
bare icon image (DIB: header, palette, colour bits, transparency mask) for the RT_ICON
resources 30001-30003, plus the same three as one .ico file for people to look at:

  30001  32 x 32,  2 colours (black and white)
  30002  32 x 32, 16 colours
  30003  16 x 16, 16 colours

Usage: tools/make_icon.py [output folder]   (default: resources/icon)
"""
import os
import struct
import sys

# The 16-colour palette (the standard VGA order), as (blue, green, red).
PALETTE16 = [
    (0, 0, 0), (0, 0, 128), (0, 128, 0), (0, 128, 128), (128, 0, 0), (128, 0, 128),
    (128, 128, 0), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
    (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, GREY, CYAN, WHITE = 0, 8, 11, 15  # indices into PALETTE16 (11 is cyan in BGR order)
PALETTE2 = [(0, 0, 0), (255, 255, 255)]
TRANSPARENT = None

# The sheet's corners on a 32 x 32 grid (x right, y down): a slanted quadrilateral whose
# top edge recedes, which gives the perspective.
SHEET = [(9.0, 3.0), (28.5, 5.0), (24.5, 27.5), (3.0, 24.5)]
SHADOW_OFFSET = (2.0, 2.0)
BAND_DEPTH = 5.5  # how far the cyan band reaches down from the top edge


def inside(poly, x, y):
    hit = False
    for i in range(len(poly)):
        (x1, y1), (x2, y2) = poly[i], poly[(i + 1) % len(poly)]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def distance_below_top_edge(x, y):
    (x1, y1), (x2, y2) = SHEET[0], SHEET[1]
    # signed distance from the line through the top edge, positive into the sheet
    dx, dy = x2 - x1, y2 - y1
    return ((x - x1) * dy - (y - y1) * dx) / -((dx * dx + dy * dy) ** 0.5)


def draw(size):
    """Colour index per pixel (row 0 at the top), or TRANSPARENT."""
    scale = 32.0 / size
    shadow = [(x + SHADOW_OFFSET[0], y + SHADOW_OFFSET[1]) for x, y in SHEET]
    sheet = [[False] * size for _ in range(size)]
    pixels = [[TRANSPARENT] * size for _ in range(size)]
    for row in range(size):
        for col in range(size):
            x, y = (col + 0.5) * scale, (row + 0.5) * scale
            if inside(SHEET, x, y):
                sheet[row][col] = True
                pixels[row][col] = CYAN if distance_below_top_edge(x, y) < BAND_DEPTH else WHITE
            elif inside(shadow, x, y):
                pixels[row][col] = GREY
    # A black outline where the sheet meets anything else.
    for row in range(size):
        for col in range(size):
            if not sheet[row][col]:
                continue
            for dr, dc in ((-1, 0), (1, 0), (0, -1), (0, 1)):
                r, c = row + dr, col + dc
                if not (0 <= r < size and 0 <= c < size) or not sheet[r][c]:
                    pixels[row][col] = BLACK
                    break
    return pixels


def black_and_white(pixels):
    """The same drawing in two colours: the sheet white, band, outline and shadow black."""
    return [[TRANSPARENT if p is TRANSPARENT else (1 if p == WHITE else 0) for p in row]
            for row in pixels]


def pack_rows(rows, bits):
    """Bottom-up rows of `bits`-per-pixel values, each row padded to 32 bits."""
    out = bytearray()
    for row in reversed(rows):
        acc, n, line = 0, 0, bytearray()
        for value in row:
            acc = (acc << bits) | value
            n += bits
            if n == 8:
                line.append(acc)
                acc, n = 0, 0
        if n:
            line.append(acc << (8 - n))
        while len(line) % 4:
            line.append(0)
        out += line
    return bytes(out)


def icon_image(pixels, bits, palette):
    size = len(pixels)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, bits, 0, 0, 0, 0, 0, 0)
    colours = b''.join(struct.pack('<BBBB', b, g, r, 0) for b, g, r in palette)
    xor = pack_rows([[0 if p is TRANSPARENT else p for p in row] for row in pixels], bits)
    mask = pack_rows([[1 if p is TRANSPARENT else 0 for p in row] for row in pixels], 1)
    return header + colours + xor + mask


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', 'resources', 'icon')
    images = [
        (30001, 32, 2, icon_image(black_and_white(draw(32)), 1, PALETTE2)),
        (30002, 32, 16, icon_image(draw(32), 4, PALETTE16)),
        (30003, 16, 16, icon_image(draw(16), 4, PALETTE16)),
    ]
    os.makedirs(folder, exist_ok=True)
    for number, _, _, data in images:
        with open(os.path.join(folder, 'icon%d.dib' % number), 'wb') as f:
            f.write(data)
    # The .ico: directory header, one entry per image, then the images.
    ico = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for _, size, colours, data in images:
        bits = 1 if colours == 2 else 4
        ico += struct.pack('<BBBBHHII', size, size, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    ico += b''.join(data for _, _, _, data in images)
    with open(os.path.join(folder, 'zummer.ico'), 'wb') as f:
        f.write(ico)


if __name__ == '__main__':
    main()
