#!/usr/bin/python3
"""Writes the brand mark at the sizes a desktop looks for: the icon theme's apps/orvelle.png.

    scale-mark.py MARK OUTDIR SIZE...

gives OUTDIR/<SIZE>x<SIZE>/orvelle.png for each SIZE, reduced from MARK (assets/orv-mark.png,
drawn by scripts/make-orv-mark.py) with a Lanczos filter, which keeps the ring's edges smooth.
Run at build time, so the installed icons always follow the mark. Uses Pillow (python3-pil).
"""
import pathlib
import sys

from PIL import Image


def main():
    mark, outdir, sizes = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3:]
    if not sizes:
        sys.exit(__doc__)
    with Image.open(mark) as im:
        im = im.convert("RGBA")
        for size in map(int, sizes):
            out = outdir / f"{size}x{size}" / "orvelle.png"
            out.parent.mkdir(parents=True, exist_ok=True)
            scaled = im if im.size == (size, size) else im.resize((size, size), Image.LANCZOS)
            scaled.save(out, optimize=True)


if __name__ == "__main__":
    main()
