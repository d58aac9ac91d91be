#!/usr/bin/env bash
# `orvelle-agent flush` of 100,000 pending spans to the development server on loopback with batch
# size 200: total time and the agent's peak resident memory.
# Usage: bench/agent/flush_bench.sh [BUILD_DIR] [SPANS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
spans=${2:-100000}
tmp=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill $server 2>/dev/null; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_STATE_HOME=$tmp/state

mkdir -p "$tmp/server"
echo "secret-password" | "$build/bin/orvelle-dev-server" --data "$tmp/server" --add-user bench \
  --password-stdin >/dev/null
token=$("$build/bin/orvelle-dev-server" --data "$tmp/server" --issue-token bench)
"$build/bin/orvelle-dev-server" --data "$tmp/server" --port 0 >"$tmp/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$tmp/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done

cat >"$tmp/agent.toml" <<TOML
[agent]
server_url = "http://127.0.0.1:$port"
api_token = "$token"
batch_size = 200
buffer_path = "$tmp/buffer.db"
shots_dir = "$tmp/shots"
TOML
# Create the buffer through the agent, then fill it in one transaction.
"$build/bin/orvelle-agent" -c "$tmp/agent.toml" status >/dev/null
sqlite3 "$tmp/buffer.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $spans)
INSERT INTO activities (app, title, url, category, idle, start_ts, end_ts, duration)
SELECT 'firefox', 'Pull request #' || i || ' — github.com - Mozilla Firefox', 'github.com',
       'productive', 0, 1.7e9 + i * 10, 1.7e9 + i * 10 + 5, 5.0 FROM n;
SQL

s0=$(awk '{print $14+$15}' /proc/$server/stat)
${ORVELLE_BENCH_WRAP:-} /usr/bin/time -f "elapsed %e s (user %U s, sys %S s), peak rss %M KiB" \
  "$build/bin/orvelle-agent" -c "$tmp/agent.toml" flush
s1=$(awk '{print $14+$15}' /proc/$server/stat)
awk -v d=$((s1 - s0)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "dev server cpu %.2f s\n", d / hz }'
