#!/usr/bin/env bash
# Side by side: our screenshot pipeline and the same pipeline in Python with Pillow, on the same
# random 3840x2160 picture scaled to 1920 wide, without and with blur; plus our whole capture from
# a real 3840x2160 Xvfb showing that picture.
# Usage: bench/screenshot/run.sh [BUILD_DIR] [REPEATS]   (default: build, 7)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
repeats=${2:-7}
bench=$build/bin/screenshot_bench
[ -x "$bench" ] || { echo "run.sh: $bench not built (target screenshot_bench)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((3840 * 2160 * 4)) /dev/urandom >"$tmp/picture.bgrx"

"$bench" --picture "$tmp/picture.bgrx" --benchmark_filter='BM_Pipeline|BM_CaptureJpeg' \
  --benchmark_repetitions="$repeats" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$tmp/ours.json" 2>"$tmp/ours.err" || { cat "$tmp/ours.err" >&2; exit 1; }
for mode in pipeline pipeline-blur capture capture-blur; do
  "$bench" --peak-memory "$mode" --picture "$tmp/picture.bgrx" || echo "$mode failed"
done >"$tmp/ours.mem"
/usr/bin/python3 "$here/pillow_baseline.py" "$tmp/picture.bgrx" "$repeats" >"$tmp/pillow.txt"

/usr/bin/python3 - "$tmp" <<'PY'
import json, sys
tmp = sys.argv[1]
raw = 3840 * 2160 * 4
ours = {}
for b in json.load(open(f"{tmp}/ours.json"))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"]] = (b["real_time"], b["cpu_time"])
mem = {}
for line in open(f"{tmp}/ours.mem"):
    f = line.split()
    if len(f) >= 3 and f[1] == "peak_growth_bytes":
        mem[f[0]] = int(f[2])
pillow = {}
for line in open(f"{tmp}/pillow.txt"):
    name, wall, cpu, growth = line.split()
    pillow[name] = (float(wall), float(cpu), int(growth))

print("3840x2160 random BGRX -> 1920x1080, JPEG q82 optimised; medians in ms; peak memory as a")
print("multiple of the raw capture (3840*2160*4 = %.1f MB), the input picture included" % (raw / 1e6))
print()
head = ("case", "ours wall", "ours cpu", "Pillow wall", "Pillow cpu", "ours/Pillow", "ours peak",
        "Pillow peak")
fmt = "%-13s %10s %9s %12s %11s %12s %10s %12s"
print(fmt % head)
for key, name in (("no-blur", "pipeline"), ("blur", "pipeline-blur")):
    run = "BM_Pipeline/blur:%d" % (key == "blur")
    w, c = ours[run]
    pw, pc, pg = pillow[key]
    print(fmt % (name, "%.1f" % w, "%.1f" % c, "%.1f" % pw, "%.1f" % pc,
                 "%.2f / %.2f" % (w / pw, c / pc), "%.2fx" % ((raw + mem[name]) / raw),
                 "%.2fx" % ((raw + pg) / raw)))
for blur in (0, 1):
    name = "capture-blur" if blur else "capture"
    w, c = ours.get("BM_CaptureJpeg/blur:%d" % blur, (float("nan"),) * 2)
    # A real grab: the capture itself is part of the growth.
    print(fmt % (name, "%.1f" % w, "%.1f" % c, "-", "-", "-",
                 "%.2fx" % (mem.get(name, float("nan")) / raw), "-"))
print()
print("ours/Pillow: wall / cpu time ratio; target <= 0.50. Peak target <= 2.50x.")
PY
