#!/usr/bin/env bash
# Resident memory of a headless tracking run on a real X11 desktop, sampled over time, and the CPU
# time per tick (the agent plus the X11 tools it runs).
# Usage: bench/agent/track_rss.sh [BUILD_DIR] [SECONDS]   (runs inside scripts/with-desktop)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${2:-600}
if [ -z "${DISPLAY:-}" ]; then exec scripts/with-desktop "$0" "$build" "$seconds"; fi

tmp=$(mktemp -d)
trap 'kill $agent $win $mover 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_STATE_HOME=$tmp/state
mkdir -p "$XDG_CONFIG_HOME/orvelle"
# An unreachable server: the agent keeps everything buffered, as on a train.
printf '[agent]\nserver_url = "http://127.0.0.1:9"\napi_token = "t"\npoll_interval = 5\nscreenshot_interval = 60\n' \
  >"$XDG_CONFIG_HOME/orvelle/agent.toml"

sleep "$((seconds + 60))" | "$build/bin/orvelle-test-window" "Report — docs.google.com - Chromium" >"$tmp/win" &
win=$!
sleep 0.5
xdotool windowactivate --sync "$(cat "$tmp/win")"
# The user stays active, so the run measures tracking, not the countdown overlay.
(while true; do xdotool mousemove_relative 1 1 >/dev/null 2>&1; sleep 20; done) &
mover=$!

"$build/bin/orvelle-agent" --no-tray --no-login >"$tmp/agent.log" 2>&1 &
agent=$!
ticks0=$(awk '{print $14+$15+$16+$17}' /proc/$agent/stat)
printf '%6s %10s\n' "second" "rss_kib"
for ((t = 0; t <= seconds; t += 30)); do
  printf '%6d %10d %8s\n' "$t" "$(awk '/VmRSS/{print $2}' /proc/$agent/status)" "$(xprintidle)"
  [ "$t" -lt "$seconds" ] && sleep 30
done
# utime+stime+cutime+cstime: the agent and its reaped children (the X11 tools).
ticks1=$(awk '{print $14+$15+$16+$17}' /proc/$agent/stat)
hz=$(getconf CLK_TCK)
samples=$((seconds / 5))
awk -v d=$((ticks1 - ticks0)) -v hz="$hz" -v n="$samples" \
  'BEGIN { printf "cpu per tick: %.2f ms over %d ticks\n", d * 1000 / hz / n, n }'
echo "peak rss: $(awk '/VmHWM/{print $2}' /proc/$agent/status) KiB"
echo "gtk mapped: $(grep -c libgtk /proc/$agent/maps || true)"
echo "agent log:"; tail -n 20 "$tmp/agent.log"
