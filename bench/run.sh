#!/usr/bin/env bash
# End-to-end load against a local tw-server, then the component micro-benchmarks.
# Everything runs on 127.0.0.1; each wrk run is bounded by DURATION.
#
#   bash bench/run.sh              # uses build/ (make bench builds it first)
#   DURATION=5s CONNS=16 bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-32}
THREADS=${THREADS:-2}
PORT=${PORT:-18434}
HERE=bench

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
printf '{"rate_limit_rps": 100000000}\n' > "$work/config.json"

HOME="$work" TW_HOST=127.0.0.1 TW_PORT=$PORT "./$BUILD_DIR/tw-server" -config "$work/config.json" \
  >"$work/stdout" 2>"$work/stderr" &
server_pid=$!
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break
  sleep 0.1
done

base="http://127.0.0.1:$PORT"
run() {
  local title=$1; shift
  echo "== $title"
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@" | sed -n '/Latency/,/Transfer/p'
}

run "chat, repeated prompt (cache hits)" -s "$HERE/chat_repeated.lua" "$base/v1/chat/completions"
run "chat, unique prompts (generation)" -s "$HERE/chat_unique.lua" "$base/v1/chat/completions"
run "embeddings (384 floats per reply)" -s "$HERE/embeddings.lua" "$base/v1/embeddings"
run "metrics page" "$base/metrics"

if [ -x "./$BUILD_DIR/bench/tw_bench_components" ]; then
  echo "== components"
  "./$BUILD_DIR/bench/tw_bench_components" --benchmark_min_time=0.2
fi
