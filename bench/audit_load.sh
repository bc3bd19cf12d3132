#!/usr/bin/env bash
# Cache-hit chat (one audit line per request) under load, against two builds of tw-server in
# interleaved rounds on the same machine: the figure is the new build's requests per second as
# a ratio to the reference build's in the same round.
#
#   bash bench/audit_load.sh REFERENCE_SERVER [NEW_SERVER]   # NEW_SERVER: build/tw-server
#   ROUNDS=5 DURATION=5s CONNS=64 bash bench/audit_load.sh /tmp/old-tw-server
#
# Everything runs on 127.0.0.1; each wrk run is bounded by DURATION.
set -euo pipefail
cd "$(dirname "$0")/.."
ref=${1:?usage: audit_load.sh REFERENCE_SERVER [NEW_SERVER]}
new=${2:-./build/tw-server}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5s}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
PORT=${PORT:-18474}
command -v wrk >/dev/null || { echo "wrk is missing: run bench/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
printf '{"rate_limit_rps": 100000000}\n' > "$work/config.json"

# Requests per second of one wrk run against `server`, its audit file on this machine's disk.
measure() {
  local server=$1 home
  home=$(mktemp -d -p "$work")
  HOME=$home TW_HOST=127.0.0.1 TW_PORT=$PORT "$server" -config "$work/config.json" \
    >/dev/null 2>"$home/err.log" &
  pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.05; done
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" -s bench/chat_repeated.lua \
    "http://127.0.0.1:$PORT/v1/chat/completions" | awk '/Requests\/sec/ {print $2}'
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  echo "audit lines: $(wc -l <"$home/.tarnwick/audit.log")" >&2
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  r=$(measure "$ref")
  n=$(measure "$new")
  echo "round $round: reference $r req/s, new $n req/s, ratio $(awk -v a="$n" -v b="$r" 'BEGIN {printf "%.2f", a / b}') (load $(cut -d' ' -f1 /proc/loadavg))"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
