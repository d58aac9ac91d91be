#!/usr/bin/python3
"""The screenshot pipeline in Python with Pillow, for comparison with screenshot_bench.

Usage: pillow_baseline.py PICTURE [REPEATS]
PICTURE holds 3840*2160*4 bytes of blue-green-red-x pixels. For the pipeline without and with blur
it prints one line each: name, median wall time and median CPU time in milliseconds, and the
growth of the peak resident set size during one run in bytes.
"""
import io
import statistics
import sys
import time

from PIL import Image, ImageFilter

WIDTH, HEIGHT, MAX_WIDTH, QUALITY, BLUR = 3840, 2160, 1920, 82, 12


def pipeline(raw, blur):
    img = Image.frombytes("RGB", (WIDTH, HEIGHT), raw, "raw", "BGRX")
    ratio = MAX_WIDTH / img.width
    img = img.resize((MAX_WIDTH, max(1, int(img.height * ratio))), Image.BICUBIC)
    if blur:
        img = img.filter(ImageFilter.GaussianBlur(radius=max(4, BLUR)))
    out = io.BytesIO()
    img.save(out, format="JPEG", quality=QUALITY, optimize=True)
    return out.getvalue()


def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return -1


def peak_growth(raw, blur):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS:")
    pipeline(raw, blur)
    return (status_kib("VmHWM:") - before) * 1024


def main():
    path = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    with open(path, "rb") as f:
        raw = f.read()
    for blur in (False, True):
        growth = peak_growth(raw, blur)  # first: nothing cached from earlier runs yet
        walls, cpus = [], []
        for _ in range(repeats):
            w0, c0 = time.perf_counter(), time.process_time()
            pipeline(raw, blur)
            walls.append((time.perf_counter() - w0) * 1000)
            cpus.append((time.process_time() - c0) * 1000)
        name = "blur" if blur else "no-blur"
        print(f"{name} {statistics.median(walls):.1f} {statistics.median(cpus):.1f} {growth}")


if __name__ == "__main__":
    main()
