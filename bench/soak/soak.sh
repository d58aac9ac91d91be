#!/usr/bin/env bash
# Soak: the agent tracks for an hour on a private X11 desktop while everything around it moves.
#  - Stand-ins for xdotool, xprop and xprintidle (first on the agent's PATH) switch the active
#    window every second (browser titles with sites, non-ASCII, a Latin-1 WM_NAME, an empty
#    title, a window without a pid), hold one window for ten seconds every minute so spans grow
#    across synchronisations, and let the user go quiet past the idle threshold now and then.
#    Screenshots are real (Xvfb), at the server's randomised times.
#  - The development server is killed (SIGKILL) for a minute every five minutes and comes back on
#    the same port with the same data directory.
#  - `orvelle-agent flush` runs beside the agent every ten minutes, on the same settings.
# Every 30 s it samples the agent's resident memory, open descriptors and threads. At the end the
# agent is stopped with SIGTERM (server up, so its last synchronisation goes through) and every
# span and screenshot in its buffer is looked up on the server: missing, received more than once
# (a trigger added to the server's database logs every insert and update of a span), extended
# after upload.
#
# Usage: bench/soak/soak.sh [BUILD_DIR]          (starts its own scripts/with-desktop)
#   SOAK_SECONDS=3600       how long the agent tracks
#   SOAK_SAMPLE_EVERY=30    seconds between memory samples
#   SOAK_OUTAGE_EVERY=300   the server is down for the SOAK_OUTAGE_FOR seconds before each
#   SOAK_OUTAGE_FOR=60      multiple of SOAK_OUTAGE_EVERY
#   SOAK_FLUSH_EVERY=600    an `orvelle-agent flush` at each multiple (0: none)
#   SOAK_IDLE_EVERY=240     no input for the last SOAK_IDLE_FOR seconds of every SOAK_IDLE_EVERY
#   SOAK_IDLE_FOR=80        seconds; the server's idle threshold is SOAK_IDLE_THRESHOLD (20)
#   SOAK_POLL=1             poll_interval; SOAK_SYNC=30 flush_interval; SOAK_SHOT=60 the
#                           server's screenshot interval (randomised: 35-100% of it)
#   SOAK_TRAY=xorg          run with the xorg tray in a trayer panel (default: headless)
#   SOAK_KEEP=DIR           keep logs, buffer and server data in DIR (default: a removed temp dir)
# Five minutes, the hour's schedule at a fifth (the idle cycle kept long enough for the overlay):
#   SOAK_SECONDS=300 SOAK_OUTAGE_EVERY=60 SOAK_OUTAGE_FOR=12 SOAK_FLUSH_EVERY=120 \
#   SOAK_IDLE_EVERY=120 SOAK_IDLE_FOR=45 bench/soak/soak.sh
# Provoking a flush command and the agent's own synchronisation to overlap:
#   SOAK_SECONDS=180 SOAK_SYNC=2 SOAK_FLUSH_EVERY=1 SOAK_IDLE_EVERY=60 SOAK_IDLE_FOR=30 \
#   bench/soak/soak.sh
# Exit status: 0 when every buffered span and screenshot reached the server exactly once with its
# final length and the agent stopped cleanly, 3 when the comparison found problems, 1 on a failure
# of the harness itself.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
build=$(realpath "${1:-build}")
if [ -z "${DISPLAY:-}" ]; then exec scripts/with-desktop "$self" "$build"; fi

seconds=${SOAK_SECONDS:-3600}
sample_every=${SOAK_SAMPLE_EVERY:-30}
outage_every=${SOAK_OUTAGE_EVERY:-300}
outage_for=${SOAK_OUTAGE_FOR:-60}
flush_every=${SOAK_FLUSH_EVERY:-600}
idle_every=${SOAK_IDLE_EVERY:-240}
idle_for=${SOAK_IDLE_FOR:-80}
idle_threshold=${SOAK_IDLE_THRESHOLD:-20}
poll=${SOAK_POLL:-1}
sync=${SOAK_SYNC:-30}
shot=${SOAK_SHOT:-60}
tray=${SOAK_TRAY:-}
agent_bin=$build/bin/orvelle-agent
server_bin=$build/bin/orvelle-dev-server
for b in "$agent_bin" "$server_bin"; do
  [ -x "$b" ] || { echo "soak: $b is missing (build orvelle-agent orvelle-plugins orvelle-dev-server)" >&2; exit 1; }
done
[ "$outage_for" -lt "$outage_every" ] || { echo "soak: SOAK_OUTAGE_FOR must be below SOAK_OUTAGE_EVERY" >&2; exit 1; }

if [ -n "${SOAK_KEEP:-}" ]; then
  tmp=$(realpath -m "$SOAK_KEEP")
  rm -rf "$tmp"
  mkdir -p "$tmp"
else
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvelle-soak.XXXXXX")
fi

agent="" server="" panel="" app_pids=() flush_pids=()
cleanup() {
  local p
  for p in $agent $server $panel "${app_pids[@]}" "${flush_pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${SOAK_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------------------------------------
# The applications: sleeping processes whose names are the programs' (a symlink's name becomes
# the process name), so the agent resolves each window's pid as it would a real one. The
# 21-character gnome-terminal-server is cut to 15 by the kernel and restored from its command line.
apps=(firefox chromium code gnome-terminal-server libreoffice thunderbird éditeur xterm)
mkdir -p "$tmp/apps" "$tmp/fake"
declare -A pid_of=()
for a in "${apps[@]}"; do
  ln -s "$(command -v sleep)" "$tmp/apps/$a"
  "$tmp/apps/$a" infinity &
  app_pids+=($!)
  pid_of[$a]=$!
done

# One script answers for all three tools by the name it is called with. The window follows the
# clock, so the agent's three calls for one sample agree through the window id they pass along.
{
  echo '#!/usr/bin/env bash'
  echo "# Stand-in X11 tools of bench/soak/soak.sh: xdotool, xprop, xprintidle."
  # The quiet stretches count from the start, so the first comes at a known time in every run.
  echo "idle_every=$idle_every idle_for=$idle_for started=$EPOCHSECONDS"
  printf 'declare -A pid=('
  for a in "${apps[@]}"; do printf '[%q]=%s ' "$a" "${pid_of[$a]}"; done
  echo ')'
  cat <<'SCRIPT'
# Built-ins only below: the agent runs these several times a second.
printf -v summary 'a long summary %.0s' {1..20}
# application (a key of pid, or "-" for a window that gives no pid) and title
windows=(
  "firefox" "Pull request #4821 · orvelle/agent — github.com - Mozilla Firefox"
  "firefox" "Ärzteblatt – Übersicht der Fortbildungen — www.aerzteblatt.de — Mozilla Firefox"
  "chromium" "https://docs.google.com/document/d/1xYz/edit - Google Docs - Chromium"
  "chromium" "東京の天気 - tenki.jp - Chromium"
  "chromium" "Reddit - Dive into anything — reddit.com - Chromium"
  "code" "soak.sh — orvelle-agent — Visual Studio Code"
  "gnome-terminal-server" "root@build: ~/src/orvelle-agent"
  "libreoffice" "Quartalsbericht Q3 — Größenübersicht.ods - LibreOffice Calc"
  "thunderbird" "Posteingang - Réunion d'équipe — Mozilla Thunderbird"
  "éditeur" "Notes ☕ café — ½ résumé 😀.txt"
  "xterm" $'Caf\xe9 cr\xe8me \xe0 la carte - xterm'
  "xterm" ""
  "-" "Desktop"
  "firefox" "JIRA PROJ-1234: $summary— jira.example.com - Mozilla Firefox"
)
n=$((${#windows[@]} / 2))
latin1=10   # this window's title is a Latin-1 WM_NAME, as xterm sets it
base=4194305
now=$EPOCHSECONDS

# Ten seconds on one window at the top of each minute, a new window every second otherwise.
if ((now % 60 < 10)); then active=$((now / 60 % n)); else active=$((now % n)); fi
window_pid() { local a=${windows[$1 * 2]}; [ "$a" != "-" ] && echo "${pid[$a]}"; }

case ${0##*/} in
  xprintidle)
    quiet=$((idle_every - idle_for))
    p=$(((now - started) % idle_every))
    if ((p >= quiet)); then echo $(((p - quiet) * 1000 + 250)); else echo $((now % 4 * 300)); fi
    ;;
  xdotool)
    case ${1:-} in
      getactivewindow) echo $((base + active)) ;;
      getwindowname)
        i=$(($2 - base))
        ((i >= 0 && i < n)) || exit 1
        printf '%s\n' "${windows[i * 2 + 1]}"
        ;;
      getwindowpid)
        i=$(($2 - base))
        ((i >= 0 && i < n)) || exit 1
        window_pid "$i" || exit 1
        ;;
      *) exit 1 ;;
    esac
    ;;
  xprop)
    if [ "${1:-}" = -root ]; then
      printf '_NET_ACTIVE_WINDOW(WINDOW): window id # 0x%x\n' $((base + active))
    elif [ "${1:-}" = -id ]; then
      i=$(($2 - base))
      ((i >= 0 && i < n)) || exit 1
      a=${windows[i * 2]} t=${windows[i * 2 + 1]}
      if ((i == latin1)); then printf 'WM_NAME(STRING) = "%s"\n' "$t"
      else printf '_NET_WM_NAME(UTF8_STRING) = "%s"\n' "$t"; fi
      p=$(window_pid "$i") && printf '_NET_WM_PID(CARDINAL) = %s\n' "$p"
      [ "$a" != "-" ] && printf 'WM_CLASS(STRING) = "%s", "%s"\n' "$a" "${a^}"
    fi
    ;;
  *) exit 1 ;;
esac
exit 0
SCRIPT
} >"$tmp/fake/fake-x11"
chmod +x "$tmp/fake/fake-x11"
for tool in xdotool xprop xprintidle; do ln -s fake-x11 "$tmp/fake/$tool"; done

# ---------------------------------------------------------------------------------------------
# The server: one user, the idle threshold and screenshot policy above. Its log is appended to
# across restarts, one line per request.
mkdir -p "$tmp/server"
cat >"$tmp/server/users.toml" <<TOML
company = "Orvelle Soak"

[policy]
idle_threshold = $idle_threshold

[policy.screenshots]
enabled = true
random = true
interval = $shot
TOML
printf 'soak-password\n' | "$server_bin" --data "$tmp/server" --add-user soak --name "Soak User" \
  --password-stdin >/dev/null
token=$("$server_bin" --data "$tmp/server" --issue-token soak)
db=$tmp/server/dev-server.sqlite3
# Every arrival of a span, new or again: the server folds a span sent twice into one row, so the
# rows alone cannot show a repeat. The trigger lives in the database and survives restarts.
sqlite3 "$db" <<'SQL'
CREATE TABLE soak_arrivals(start_ts REAL, app TEXT, title TEXT, idle INTEGER, kind TEXT,
                           old_duration REAL, new_duration REAL, received REAL);
CREATE TRIGGER soak_inserted AFTER INSERT ON activities BEGIN
  INSERT INTO soak_arrivals VALUES(new.start_ts, new.app, new.title, new.idle, 'insert', NULL,
                                   new.duration, new.received);
END;
CREATE TRIGGER soak_updated AFTER UPDATE ON activities BEGIN
  INSERT INTO soak_arrivals VALUES(new.start_ts, new.app, new.title, new.idle, 'update',
                                   old.duration, new.duration, new.received);
END;
SQL

port=0
start_server() {
  local want=$1 before
  for _ in $(seq 30); do
    before=$(grep -c 'listening on' "$tmp/server.log" 2>/dev/null || true)
    "$server_bin" --data "$tmp/server" --port "$want" >>"$tmp/server.log" 2>&1 &
    server=$!
    for _ in $(seq 100); do
      if [ "$(grep -c 'listening on' "$tmp/server.log")" -gt "${before:-0}" ]; then
        port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$tmp/server.log" | tail -n 1)
        return 0
      fi
      kill -0 "$server" 2>/dev/null || break
      sleep 0.1
    done
    wait "$server" 2>/dev/null || true
    server=""
    sleep 1  # the port may still be held for a moment
  done
  echo "soak: the dev server did not start on port $want:" >&2
  tail -n 5 "$tmp/server.log" >&2
  exit 1
}
stop_server() {  # $1: signal
  kill -"$1" "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}
start_server 0

# ---------------------------------------------------------------------------------------------
# The agent: a home of its own and the stand-in tools first on its PATH.
home=$tmp/home
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/.local/state" "$tmp/agent"
cat >"$tmp/agent.toml" <<TOML
[agent]
server_url = "http://127.0.0.1:$port"
api_token = "$token"
poll_interval = $poll
screenshot_interval = $shot
flush_interval = $sync
buffer_path = "$tmp/agent/buffer.db"
shots_dir = "$tmp/agent/shots"
TOML
buffer=$tmp/agent/buffer.db
agent_env=(env -u ORVELLE_SERVER_URL -u ORVELLE_API_TOKEN -u QUILLMOOR_SERVER_URL
  -u QUILLMOOR_API_TOKEN HOME="$home" XDG_CONFIG_HOME="$home/.config"
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
  XDG_STATE_HOME="$home/.local/state" PATH="$tmp/fake:$PATH")

run_args=(run --no-login)
if [ -n "$tray" ]; then
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
    --transparent false --tint 0x202020 >/dev/null 2>&1 &
  panel=$!
  sleep 1
  agent_env+=(TRAY_BACKEND="$tray")
else
  run_args+=(--no-tray)
fi
"${agent_env[@]}" "$agent_bin" -c "$tmp/agent.toml" "${run_args[@]}" >"$tmp/agent.log" 2>&1 &
agent=$!

echo "soak: ${seconds}s, server down ${outage_for}s before every ${outage_every}s mark," \
  "flush command every ${flush_every}s, idle ${idle_for}s of every ${idle_every}s" \
  "(threshold ${idle_threshold}s), poll ${poll}s, sync ${sync}s, screenshots ~${shot}s," \
  "tray ${tray:-none}; files in $tmp"

# ---------------------------------------------------------------------------------------------
# The schedule, checked once a second; each event fires once even if a second is skipped.
samples=$tmp/samples.tsv
: >"$samples"
events=$tmp/events.log
: >"$events"
note() { printf '%6d  %s\n' "$1" "$2" >>"$events"; }

sample() {  # $1: second
  local rss fds thr pend up
  rss=$(awk '/^VmRSS/{print $2}' "/proc/$agent/status")
  thr=$(awk '/^Threads/{print $2}' "/proc/$agent/status")
  fds=$(find "/proc/$agent/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  pend=$(sqlite3 -readonly -separator ' ' "$buffer" \
    "SELECT (SELECT count(*) FROM activities WHERE synced = 0), (SELECT count(*) FROM screenshots WHERE synced = 0)" 2>/dev/null || echo "? ?")
  up=$([ -n "$server" ] && echo up || echo down)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$rss" "$fds" "$thr" "$up" "$pend" >>"$samples"
  printf '%6d %9d %5d %7d  %-6s %s\n' "$1" "$rss" "$fds" "$thr" "$up" "$pend"
}

printf '%6s %9s %5s %7s  %-6s %s\n' second rss_kib fds threads server "pending (spans shots)"
t0=$SECONDS
next_sample=$sample_every  # the first sample once the agent has started up
next_down=$((outage_every - outage_for))
next_up=-1
next_flush=$([ "$flush_every" -gt 0 ] && echo "$flush_every" || echo -1)
while :; do
  t=$((SECONDS - t0))
  if ! kill -0 "$agent" 2>/dev/null; then
    echo "soak: the agent exited early at ${t}s; its log ends:" >&2
    tail -n 20 "$tmp/agent.log" >&2
    exit 1
  fi
  [ "$t" -ge "$seconds" ] && break
  if [ "$next_up" -ge 0 ] && [ "$t" -ge "$next_up" ]; then
    start_server "$port"
    note "$t" "server up"
    next_up=-1
  fi
  if [ "$t" -ge "$next_down" ] && [ "$next_down" -lt "$seconds" ]; then
    stop_server KILL
    note "$t" "server killed"
    next_up=$((next_down + outage_for))
    next_down=$((next_down + outage_every))
  fi
  if [ "$next_flush" -ge 0 ] && [ "$t" -ge "$next_flush" ]; then
    (
      set +e
      out=$("${agent_env[@]}" "$agent_bin" -c "$tmp/agent.toml" flush 2>&1)
      note "$t" "flush command (exit $?): $(echo "$out" | tr '\n' ' ')"
    ) &
    flush_pids+=($!)
    next_flush=$((next_flush + flush_every))
  fi
  if [ "$t" -ge "$next_sample" ]; then
    sample "$t"
    next_sample=$((next_sample + sample_every))
  fi
  sleep 1
done
for p in "${flush_pids[@]}"; do wait "$p" 2>/dev/null || true; done
flush_pids=()

# The end: the server up, so the agent's last synchronisation on SIGTERM can go through.
if [ -z "$server" ]; then
  start_server "$port"
  note "$t" "server up (for the end)"
fi
sample "$t"
kill -TERM "$agent"
stop_start=$SECONDS
agent_rc=""
if [ -n "$tray" ]; then
  # With a tray, SIGTERM ends the tracking and its last synchronisation; the icon stays until
  # Quit, so the process is ended once the loop has said it stopped.
  for _ in $(seq 600); do grep -q 'stopped\.' "$tmp/agent.log" && break; sleep 0.1; done
  grep -q 'stopped\.' "$tmp/agent.log" && agent_rc=0
  kill -KILL "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
else
  for _ in $(seq 600); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$agent" 2>/dev/null; then
    kill -KILL "$agent" 2>/dev/null || true
    wait "$agent" 2>/dev/null || true
  else
    set +e; wait "$agent"; agent_rc=$?; set -e
  fi
fi
agent=""
stop_seconds=$((SECONDS - stop_start))
stop_server TERM

# ---------------------------------------------------------------------------------------------
echo
echo "events:"
cat "$events"

echo
awk -F'\t' -v total="$seconds" '
  { t[NR] = $1; rss[NR] = $2; fds[NR] = $3; thr[NR] = $4 }
  END {
    n = NR
    for (k = 1; k <= n; k++) {
      if (rss[k] > maxr) maxr = rss[k]
      if (fds[k] > maxf) maxf = fds[k]
      if (thr[k] > maxt) maxt = thr[k]
      if (t[k] < total / 2) {
        if (fds[k] > maxf1) maxf1 = fds[k]
        if (thr[k] > maxt1) maxt1 = thr[k]
      } else {
        # The lowest counts of the second half: a tool being run or a request under way adds a
        # descriptor or a thread for a moment, a leak raises the floor.
        if (minf2 == "" || fds[k] < minf2) minf2 = fds[k]
        if (mint2 == "" || thr[k] < mint2) mint2 = thr[k]
        m++; sx += t[k]; sy += rss[k]; sxx += t[k] * t[k]; sxy += t[k] * rss[k]
      }
    }
    printf "%-8s %9s %9s %9s\n", "", "first", "last", "max"
    printf "%-8s %9d %9d %9d  KiB\n", "rss", rss[1], rss[n], maxr
    printf "%-8s %9d %9d %9d\n", "fds", fds[1], fds[n], maxf
    printf "%-8s %9d %9d %9d\n", "threads", thr[1], thr[n], maxt
    if (m >= 3 && m * sxx - sx * sx > 0) {
      slope = (m * sxy - sx * sy) / (m * sxx - sx * sx)  # KiB per second
      growth = slope * total / 2
      mean = sy / m
      limit = mean * 0.02 > 512 ? mean * 0.02 : 512
      printf "rss slope over the second half: %+.0f KiB/hour (%+.0f KiB over %d s): %s\n", \
        slope * 3600, growth, total / 2, \
        (growth <= limit ? "flat" : "GROWING (more than " int(limit) " KiB)")
    } else {
      print "rss slope over the second half: too few samples"
    }
    printf "fds: %s; threads: %s\n", \
      (minf2 <= maxf1 ? "steady" : "RISING (second half never down to the maximum of the first half, " maxf1 ")"), \
      (mint2 <= maxt1 ? "steady" : "RISING (second half never down to the maximum of the first half, " maxt1 ")")
  }' "$samples"

echo
requests() { grep -c "^$1 $2 $3\$" "$tmp/server.log" || true; }
echo "agent: stopped in ${stop_seconds}s after SIGTERM, exit ${agent_rc:-killed};" \
  "errors in its log: $(grep -ci 'error' "$tmp/agent.log" || true);" \
  "server answered $(requests POST /api/v1/activities 200) span batches and" \
  "$(requests POST /api/v1/screenshots 200) screenshots"
grep -i 'error' "$tmp/agent.log" | sort | uniq -c | sort -rn | head -n 5 || true

# Spans are matched on the server's own key (start, application, title, idle flag).
report=$(sqlite3 -separator ' ' "$buffer" <<SQL
ATTACH '$db' AS srv;
CREATE TEMP VIEW b AS SELECT * FROM main.activities;
CREATE TEMP VIEW s AS SELECT * FROM srv.activities WHERE username = 'soak';
CREATE TEMP VIEW bs AS SELECT b.*, s.duration AS s_duration, s.end_ts AS s_end_ts,
  s.url AS s_url, s.category AS s_category
  FROM b JOIN s USING (start_ts, app, title, idle);
CREATE TEMP VIEW again AS SELECT start_ts, app, title, idle, count(*) - 1 AS repeats,
  sum(kind = 'update' AND new_duration > old_duration) AS longer
  FROM srv.soak_arrivals GROUP BY start_ts, app, title, idle HAVING count(*) > 1;
SELECT 'spans_buffered', count(*) FROM b;
SELECT 'spans_unsynced', count(*) FROM b WHERE synced = 0;
SELECT 'spans_idle', count(*) FROM b WHERE idle;
SELECT 'spans_seconds', printf('%.0f', coalesce(sum(duration), 0)) FROM b;
SELECT 'spans_distinct_titles', count(DISTINCT app || char(9) || title) FROM b;
SELECT 'spans_on_server', count(*) FROM s;
SELECT 'spans_missing', count(*) FROM b WHERE NOT EXISTS (SELECT 1 FROM s
  WHERE s.start_ts = b.start_ts AND s.app = b.app AND s.title = b.title AND s.idle = b.idle);
SELECT 'spans_extra', count(*) FROM s WHERE NOT EXISTS (SELECT 1 FROM b
  WHERE s.start_ts = b.start_ts AND s.app = b.app AND s.title = b.title AND s.idle = b.idle);
SELECT 'spans_same_key', coalesce(sum(c - 1), 0) FROM (SELECT count(*) AS c FROM b
  GROUP BY start_ts, app, title, idle HAVING c > 1);
SELECT 'spans_length_differs', count(*) FROM bs
  WHERE abs(duration - s_duration) > 1e-6 OR abs(end_ts - s_end_ts) > 1e-6;
SELECT 'spans_fields_differ', count(*) FROM bs WHERE url <> s_url OR category <> s_category;
SELECT 'spans_received_again', count(*) FROM again;
SELECT 'arrivals_again', coalesce(sum(repeats), 0) FROM again;
SELECT 'arrivals_again_longer', coalesce(sum(longer), 0) FROM again;
SELECT 'shots_buffered', count(*) FROM main.screenshots;
SELECT 'shots_unsynced', count(*) FROM main.screenshots WHERE synced = 0;
SELECT 'shots_on_server', count(*) FROM srv.screenshots WHERE username = 'soak';
SELECT 'shots_missing', count(*) FROM main.screenshots m WHERE NOT EXISTS (
  SELECT 1 FROM srv.screenshots x WHERE x.username = 'soak' AND x.ts = m.ts);
SELECT 'shots_extra', count(*) FROM srv.screenshots x WHERE x.username = 'soak' AND NOT EXISTS (
  SELECT 1 FROM main.screenshots m WHERE x.ts = m.ts);
SQL
)
v() { awk -v k="$1" '$1 == k { print $2 }' <<<"$report"; }
shot_posts=$(requests POST /api/v1/screenshots 200)
shot_files=$(find "$tmp/server/shots" -name '*.jpg' 2>/dev/null | wc -l)
shots_again=$((shot_posts - $(v shots_on_server)))

echo
echo "spans:       $(v spans_buffered) buffered ($(v spans_unsynced) unsynced, $(v spans_idle) idle," \
  "$(v spans_seconds) s tracked of ${seconds} s, $(v spans_distinct_titles) distinct windows)," \
  "$(v spans_on_server) on the server"
echo "  missing on the server:                $(v spans_missing)"
echo "  on the server, not in the buffer:     $(v spans_extra)"
echo "  buffered twice under one server key:  $(v spans_same_key)"
echo "  received more than once:              $(v spans_received_again) spans" \
  "($(v arrivals_again) repeat arrivals, $(v arrivals_again_longer) of them longer than before)"
echo "  length differs (extended after upload): $(v spans_length_differs)"
echo "  url or category differs:              $(v spans_fields_differ)"
echo "screenshots: $(v shots_buffered) buffered ($(v shots_unsynced) unsynced)," \
  "$(v shots_on_server) on the server ($shot_files files)"
echo "  missing on the server: $(v shots_missing); not in the buffer: $(v shots_extra);" \
  "received more than once: $shots_again"

examples() {  # $1: title, $2: query
  local rows
  rows=$(sqlite3 -separator ' | ' "$buffer" "ATTACH '$db' AS srv; $2 LIMIT 5")
  [ -z "$rows" ] || { echo "  $1:"; sed 's/^/    /' <<<"$rows"; }
}
examples "spans received more than once (start, app, title, arrivals)" \
  "SELECT printf('%.3f', start_ts), app, substr(title, 1, 40), count(*) FROM srv.soak_arrivals
   GROUP BY start_ts, app, title, idle HAVING count(*) > 1 ORDER BY start_ts"
examples "missing spans" \
  "SELECT printf('%.3f', start_ts), app, substr(title, 1, 40), duration, synced FROM main.activities b
   WHERE NOT EXISTS (SELECT 1 FROM srv.activities s WHERE s.start_ts = b.start_ts
     AND s.app = b.app AND s.title = b.title AND s.idle = b.idle) ORDER BY start_ts"
examples "lengths that differ (start, app, buffer duration, server duration)" \
  "SELECT printf('%.3f', b.start_ts), b.app, b.duration, s.duration FROM main.activities b
   JOIN srv.activities s USING (start_ts, app, title, idle)
   WHERE abs(b.duration - s.duration) > 1e-6 OR abs(b.end_ts - s.end_ts) > 1e-6 ORDER BY b.start_ts"

problems=()
[ "${agent_rc:-x}" = 0 ] || problems+=("agent did not stop cleanly")
for k in spans_unsynced spans_missing spans_extra spans_same_key spans_length_differs \
  spans_fields_differ spans_received_again shots_unsynced shots_missing shots_extra; do
  [ "$(v "$k")" = 0 ] || problems+=("$k=$(v "$k")")
done
[ "$shots_again" -eq 0 ] || problems+=("shots_received_again=$shots_again")
[ "$shot_files" -eq "$(v shots_on_server)" ] || problems+=("shot_files=$shot_files")
echo
if [ ${#problems[@]} -eq 0 ]; then
  echo "verdict: every buffered span and screenshot reached the server exactly once"
else
  echo "verdict: ${problems[*]}"
  exit 3
fi
