#!/usr/bin/env bash
# Cache-hit chat through /openai/v1 against the same request through /v1, on one local server.
# The two runs alternate ROUNDS times so that a change of machine load hits both alike; the
# summary gives each side's median requests per second and the ratio.
#
#   bash bench/openai_compare.sh            # DURATION=5s CONNS=16 ROUNDS=3 by default
#   SERVER=/path/to/other/tw-server bash bench/openai_compare.sh
#
# Everything runs on 127.0.0.1; each wrk run is bounded by DURATION, the start-up wait by a fixed
# number of tries.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
DURATION=${DURATION:-5s}
CONNS=${CONNS:-16}
THREADS=${THREADS:-2}
ROUNDS=${ROUNDS:-3}
PORT=${PORT:-18436}
SERVER=${SERVER:-"./$BUILD_DIR/tw-server"}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps.sh" >&2; exit 1; }
[ -x "$SERVER" ] || { echo "build first: make build" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
printf '{"rate_limit_rps": 100000000}\n' > "$work/config.json"
HOME="$work" TW_HOST=127.0.0.1 TW_PORT=$PORT "$SERVER" -config "$work/config.json" \
  >"$work/stdout" 2>"$work/stderr" &
server_pid=$!
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fsS "http://127.0.0.1:$PORT/health" >/dev/null || { echo "tw-server did not start" >&2; exit 1; }
base="http://127.0.0.1:$PORT"

# Prints the requests per second of one run.
rps() {
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" -s "$1" "$2" | awk '/Requests\/sec/ {print $2}'
}

echo "load before: $(uptime)"
v1=()
oa=()
for i in $(seq 1 "$ROUNDS"); do
  v1+=("$(rps bench/chat_repeated.lua "$base/v1/chat/completions")")
  oa+=("$(rps bench/openai_chat_repeated.lua "$base/openai/v1/chat/completions")")
  echo "round $i: /v1 ${v1[-1]} req/s, /openai/v1 ${oa[-1]} req/s"
done
echo "load after:  $(uptime)"

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m1=$(median "${v1[@]}")
m2=$(median "${oa[@]}")
awk -v a="$m1" -v b="$m2" 'BEGIN {
  printf "median: /v1 %.0f req/s, /openai/v1 %.0f req/s, ratio %.3f\n", a, b, b / a }'
