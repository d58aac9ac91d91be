#!/usr/bin/env bash
# One activity sample and one screenshot, on X11 and on Wayland, side by side: the same
# benchmark program (platform_sample_bench) run in a private Xvfb (scripts/with-desktop, one
# 3840x1080 screen, xdotool's route with a focused test window) and as a client of a private
# headless sway (two 1920x1080 outputs, a focused native test window). CPU is this process's
# (the Wayland plugin's thread included) plus its children's (the X11 tools) per sample.
# sway refuses to run as root: as root, it runs as the unprivileged user orvelle-wl (created if
# missing, as the Wayland tests do); the benchmark, a client, may connect as root.
# Usage: bench/platform/wayland.sh [BUILD_DIR]   (needs platform_sample_bench, orvelle-plugins,
#        orvelle-test-window and orvelle-test-wl-client built; sway installed)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
bench=$build/bin/platform_sample_bench
client=$build/bin/orvelle-test-wl-client
for f in "$bench" "$client" "$build/lib/orvelle/liborvelle-wayland.so"; do
  [ -e "$f" ] || { echo "wayland.sh: $f is not built" >&2; exit 1; }
done
command -v sway >/dev/null || { echo "wayland.sh: sway is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

run_as=()
if [ "$(id -u)" -eq 0 ]; then
  id orvelle-wl >/dev/null 2>&1 ||
    useradd --system --user-group --create-home --home-dir /var/lib/orvelle-wl \
      --shell /usr/sbin/nologin orvelle-wl
  run_as=(setpriv --reuid=orvelle-wl --regid="$(id -g orvelle-wl)" --init-groups --)
fi
mkdir -p "$tmp/run"
chmod 700 "$tmp/run"
[ "${#run_as[@]}" -eq 0 ] || chown orvelle-wl: "$tmp/run"
cat >"$tmp/sway.cfg" <<'CFG'
xwayland disable
default_border none
output HEADLESS-1 mode 1920x1080 position 0 0
output HEADLESS-2 mode 1920x1080 position 1920 0
CFG
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$tmp/run" WLR_BACKENDS=headless \
  WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=2 "${run_as[@]}" sway -c "$tmp/sway.cfg" \
  >"$tmp/sway.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  socket=$(find "$tmp/run" -maxdepth 1 -name 'wayland-*' ! -name '*.lock' -print -quit)
  [ -n "$socket" ] && break
  sleep 0.1
done
[ -n "${socket:-}" ] || { cat "$tmp/sway.log" >&2; echo "wayland.sh: sway did not start" >&2; exit 1; }
wl_env=(env -u DISPLAY XDG_RUNTIME_DIR="$tmp/run" WAYLAND_DISPLAY="$socket" XDG_SESSION_TYPE=wayland)
"${wl_env[@]}" "$client" --app-id org.orvelle.Bench --title "A benchmark window" --color 3060a0 \
  </dev/null >"$tmp/client.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q ready "$tmp/client.out" 2>/dev/null && break; sleep 0.1; done

filter='BM_Sample/|BM_SampleWayland|BM_Capture'
"${wl_env[@]}" "$bench" --benchmark_filter="$filter" --benchmark_format=json \
  >"$tmp/wayland.json" 2>"$tmp/wayland.err" || { cat "$tmp/wayland.err" >&2; exit 1; }
"$root/scripts/with-desktop" --screen 3840x1080x24 "$bench" --benchmark_filter="$filter" \
  --benchmark_format=json >"$tmp/x11.json" 2>"$tmp/x11.err" || { cat "$tmp/x11.err" >&2; exit 1; }

/usr/bin/python3 - "$tmp" <<'PY'
import json, sys
tmp = sys.argv[1]
def rows(name):
    out = {}
    for b in json.load(open(f"{tmp}/{name}.json"))["benchmarks"]:
        if b.get("error_occurred"):
            continue
        out[b["name"].split("/")[0]] = b
    return out
x11, wl = rows("x11"), rows("wayland")
print("| measure | X11 (Xvfb, xdotool + xprintidle) | Wayland (sway headless, plugin) |")
print("| --- | --- | --- |")
def cell(b, key):
    if not b or key not in b:
        return "-"
    v = b[key]
    return f"{v:.2f} ms" if v >= 1 else f"{v * 1000:.1f} µs"
s, w = x11.get("BM_Sample"), wl.get("BM_SampleWayland")
print(f"| one sample: CPU (self + children) | {cell(s, 'cpu_ms_total')} | {cell(w, 'cpu_ms_total')} |")
print(f"| one sample: wall time | {cell(s, 'wall_ms')} | {cell(w, 'wall_ms')} |")
cx, cw = x11.get("BM_Capture"), wl.get("BM_Capture")
def real(b):
    return f"{b['real_time']:.1f} ms" if b else "-"
print(f"| one screenshot (3840x1080 grabbed, 1920 wide JPEG): wall | {real(cx)} | {real(cw)} |")
print(f"| one screenshot: CPU | {cell(cx, 'cpu_ms_total')} | {cell(cw, 'cpu_ms_total')} |")
PY
