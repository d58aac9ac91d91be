#!/usr/bin/env bash
# Resident (RSS) and proportional (PSS) memory of a tracking run with each tray back end, against
# a headless run. Each mode runs at the same time in a private desktop of its own (Xvfb, openbox,
# a session bus) with a tray host: a trayer panel (an XEmbed tray) for "xorg" and "gtk",
# xfce4-panel's StatusNotifier host for "appindicator", which shows StatusNotifierItems only. The
# user stays active, so the runs measure tracking and the tray, not the countdown overlay, except
# in the mode "countdowns": a headless run with an idle threshold of 4 s whose user goes quiet
# three times at the start, long enough for the going-offline countdown (the overlay) to run to
# its end and the welcome back to follow, and then stays active like the others. Measured at the
# end, after SECONDS (at least 90 for the countdowns to be over).
# Usage: bench/tray/tray_memory.sh [BUILD_DIR] [SECONDS] [MODES...]
#   modes: headless countdowns xorg gtk appindicator appindicator-x11 (default: all six)
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" = "--one" ]; then
  # One run, inside scripts/with-desktop: --one MODE BUILD SECONDS
  mode=$2 build=$3 seconds=$4
  tmp=$(mktemp -d) agent= win= mover= tray= xfconfd=
  # SIGTERM ends only the tracking of an agent with a tray (the icon stays until Quit), so the
  # agent is killed outright once measured.
  trap 'kill -9 $agent 2>/dev/null; kill $win $mover $tray $xfconfd 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
  export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_STATE_HOME=$tmp/state
  mkdir -p "$XDG_CONFIG_HOME/orvelle"
  printf '[agent]\nserver_url = "http://127.0.0.1:9"\napi_token = "t"\npoll_interval = 5\nscreenshot_interval = 60\n' \
    >"$XDG_CONFIG_HOME/orvelle/agent.toml"
  # No server answers, so the policy never replaces this threshold.
  [ "$mode" != countdowns ] || echo 'idle_threshold = 4' >>"$XDG_CONFIG_HOME/orvelle/agent.toml"

  if [ "${mode%-x11}" = appindicator ]; then
    # xfce4-panel with only its notification area, its settings served by an xfconfd of our own.
    channel=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
    mkdir -p "$channel"
    cat >"$channel/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
    for x in /usr/lib/*/xfce4/xfconf/xfconfd /usr/lib/xfce4/xfconf/xfconfd; do
      [ -x "$x" ] && { "$x" >/dev/null 2>&1 & xfconfd=$!; break; }
    done
    sleep 1
    xfce4-panel >/dev/null 2>&1 &
    tray=$!
    sleep 3
  else
    trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
      --transparent false --tint 0x202020 >/dev/null 2>&1 &
    tray=$!
    sleep 1
  fi
  sleep "$((seconds + 60))" | "$build/bin/orvelle-test-window" "Report — docs" >"$tmp/win" &
  win=$!
  sleep 0.5
  xdotool windowactivate --sync "$(cat "$tmp/win")" || true
  (
    if [ "$mode" = countdowns ]; then
      # Quiet for 22 s: idle from the first sample past 4 s, then 5 s of countdown; a move then
      # brings the welcome back.
      for _ in 1 2 3; do sleep 22; xdotool mousemove_relative 1 1 >/dev/null 2>&1; sleep 3; done
      # Active from then on, below the threshold.
      while true; do xdotool mousemove_relative 1 1 >/dev/null 2>&1; sleep 2; done
    fi
    while true; do xdotool mousemove_relative 1 1 >/dev/null 2>&1; sleep 20; done
  ) &
  mover=$!
  if [ "$mode" = headless ] || [ "$mode" = countdowns ]; then
    "$build/bin/orvelle-agent" --no-tray --no-login >"$tmp/agent.log" 2>&1 &
  else
    # The desktop's order decides which back ends the start-up probe loads besides the one
    # named: "appindicator" comes first where it is the desktop's choice (GNOME, Plasma on
    # Wayland, sway), the others where X11 desktops put them (xorg first, gtk after a probe of
    # it). "appindicator-x11" is the StatusNotifierItem named by the user on such an X11 desktop,
    # where the probe has loaded the xorg plugin before it.
    desktop=XFCE backend=$mode
    [ "$mode" = appindicator ] && desktop=GNOME
    [ "$mode" = appindicator-x11 ] && backend=appindicator
    XDG_CURRENT_DESKTOP=$desktop TRAY_BACKEND=$backend \
      "$build/bin/orvelle-agent" --no-login >"$tmp/agent.log" 2>&1 &
  fi
  agent=$!
  sleep "$seconds"
  rss=$(awk '/^Rss:/{print $2}' /proc/$agent/smaps_rollup)
  pss=$(awk '/^Pss:/{print $2}' /proc/$agent/smaps_rollup)
  hwm=$(awk '/VmHWM/{print $2}' /proc/$agent/status)
  backend=$(grep -o 'tray backend=[a-z]*' "$tmp/agent.log" | head -1 || true)
  if [ "$mode" = countdowns ]; then
    backend="no tray, $(grep -c 'Welcome again' "$tmp/agent.log" || true) countdowns ended by a welcome back"
  fi
  printf '%-17s %9d %9d %9d   %s\n' "$mode" "$rss" "$pss" "$hwm" "${backend:-no tray}"
  exit 0
fi

build=${1:-build}
seconds=${2:-600}
shift 2 2>/dev/null || shift $#
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(headless countdowns xorg gtk appindicator appindicator-x11)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for m in "${modes[@]}"; do
  scripts/with-desktop "$0" --one "$m" "$build" "$seconds" >"$out/$m" 2>&1 &
  sleep 2  # each desktop picks a free display number of its own
done
wait
printf '%-17s %9s %9s %9s\n' mode rss_kib pss_kib peak_kib
for m in "${modes[@]}"; do tail -n 1 "$out/$m"; done
