#!/usr/bin/python3
"""Draws assets/orv-mark.png, the brand mark: a rounded "O" ring in the brand green on a
transparent background. This script is the picture's source; run it again after changing it.

The ring is drawn four times larger and reduced with a Lanczos filter, which gives smooth edges.
It stays well inside the outer sixteenth of the picture, where the tray icon draws its status ring.
Uses Pillow (Debian's python3-pil); run it with /usr/bin/python3.
"""
import pathlib

from PIL import Image, ImageDraw

SIZE = 256
OVERSAMPLE = 4
GREEN = (0x0B, 0x7A, 0x4B, 255)
# The "O": a little taller than wide, like the letter, with a thick stroke so that it still reads
# at the 16 to 24 pixels a panel shows.
HALF_WIDTH, HALF_HEIGHT, STROKE = 88, 100, 40


def main():
    big = SIZE * OVERSAMPLE
    im = Image.new("RGBA", (big, big), (GREEN[0], GREEN[1], GREEN[2], 0))
    draw = ImageDraw.Draw(im)
    c = big / 2
    hw, hh, s = HALF_WIDTH * OVERSAMPLE, HALF_HEIGHT * OVERSAMPLE, STROKE * OVERSAMPLE
    draw.ellipse((c - hw, c - hh, c + hw - 1, c + hh - 1), fill=GREEN)
    draw.ellipse((c - hw + s, c - hh + s, c + hw - s - 1, c + hh - s - 1),
                 fill=(GREEN[0], GREEN[1], GREEN[2], 0))
    out = im.resize((SIZE, SIZE), Image.LANCZOS)
    path = pathlib.Path(__file__).resolve().parent.parent / "assets" / "orv-mark.png"
    out.save(path, optimize=True)
    print(path)


if __name__ == "__main__":
    main()
