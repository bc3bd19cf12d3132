#!/usr/bin/env bash
# Soak: a mixed load against one tw-server for DURATION seconds (600 unless given), sampling its RSS, threads and
# open descriptors every INTERVAL seconds, then printing the figures and the growth of RSS over
# the second half of the run (which must stay at or below MAX_GROWTH_PCT; the exit status is 1
# otherwise).
#
# The load: `wrk` with bench/soak_mix.lua on CONNS connections (chats with new session ids and
# unique prompts, cache hits, streamed replies, embeddings, probes, catalogue reads), each
# connection pausing SOAK_PACE_MS between requests; beside it a loop that pulls a weights file
# from a local nginx (the fake hub) every PULL_EVERY seconds under one of four names and deletes
# it again.
#
#   bash bench/soak.sh                       # 10 minutes against build/tw-server
#   DURATION=60 INTERVAL=2 bash bench/soak.sh
#   SERVER=/path/to/tw-server bash bench/soak.sh
#
# Everything runs on 127.0.0.1; every loop is bounded by DURATION. Needs wrk, nginx and curl
# (bench/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
SERVER=${SERVER:-"./$BUILD_DIR/tw-server"}
DURATION=${DURATION:-600}
INTERVAL=${INTERVAL:-5}
CONNS=${CONNS:-16}
export SOAK_PACE_MS=${SOAK_PACE_MS:-5}
PULL_EVERY=${PULL_EVERY:-5}
PULL_BYTES=${PULL_BYTES:-4194304}
PORT=${PORT:-18436}
FAKE_PORT=${FAKE_PORT:-18437}
MAX_GROWTH_PCT=${MAX_GROWTH_PCT:-5}
# The conversation memory's cap for the run. Every soak request that starts a conversation does so
# under a new session id, which the memory keeps until its cap evicts it (or it has been idle for
# an hour): under the default cap of 64 MiB, RSS rises for most of an hour at this load. A cap
# reached early in the run shows whether memory then stays flat.
MEMORY_MAX_BYTES=${MEMORY_MAX_BYTES:-2097152}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run bench/install-deps.sh" >&2; exit 1; }
done
[ -x "$SERVER" ] || { echo "build first: make build" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }
status_field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# --- the fake hub: nginx serving one weights file ---------------------------------------------
mkdir -p "$work/nginx/logs" "$work/hub"
head -c "$PULL_BYTES" /dev/urandom > "$work/hub/model.gguf"
# nginx's workers may run as another user (when started by root): let them read the file.
chmod a+rx "$work" "$work/hub"
chmod a+r "$work/hub/model.gguf"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$FAKE_PORT;
    root $work/hub;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$FAKE_PORT/model.gguf" 2>/dev/null && break
  sleep 0.1
done

# --- the server --------------------------------------------------------------------------------
printf '{"rate_limit_rps": 100000000, "memory_max_bytes": %s}\n' "$MEMORY_MAX_BYTES" > "$work/config.json"
mkdir -p "$work/home"
HOME="$work/home" TW_HOST=127.0.0.1 TW_PORT=$PORT "$SERVER" -config "$work/config.json" \
  >"$work/stdout" 2>"$work/stderr" &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 1 200); do
  grep -q "listening" "$work/stdout" 2>/dev/null && break
  sleep 0.05
done
grep -q "listening" "$work/stdout" || { echo "tw-server did not come up" >&2; cat "$work/stderr" >&2; exit 1; }
base="http://127.0.0.1:$PORT"

echo "soak: $SERVER ($(sha256sum "$SERVER" | cut -c1-12)), tree $(git rev-parse --short HEAD 2>/dev/null || echo '?'), ${DURATION}s, $CONNS connections pacing ${SOAK_PACE_MS} ms, a pull every ${PULL_EVERY}s, memory cap $MEMORY_MAX_BYTES bytes, load $(load)"

# --- the load ----------------------------------------------------------------------------------
wrk -t2 -c"$CONNS" -d"${DURATION}s" --timeout 10s -s bench/soak_mix.lua "$base/" > "$work/wrk.txt" 2>&1 &
wrk_pid=$!
pids+=("$wrk_pid")

( end=$((SECONDS + DURATION)); i=0; ok=0; failed=0
  while [ $SECONDS -lt $end ]; do
    name="soak-pull-$((i % 4))"
    if curl -fsS -o "$work/pull.out" --max-time 30 -H 'Content-Type: application/json' \
        -d "{\"name\":\"$name\",\"url\":\"http://127.0.0.1:$FAKE_PORT/model.gguf\"}" "$base/v1/pull" &&
       grep -q '"status":"success"' "$work/pull.out"; then
      ok=$((ok + 1))
    else
      failed=$((failed + 1))
    fi
    curl -sS -o /dev/null --max-time 10 -X DELETE "$base/v1/models/$name" || true
    i=$((i + 1))
    sleep "$PULL_EVERY"
  done
  echo "$ok $failed" > "$work/pulls" ) &
pull_pid=$!
pids+=("$pull_pid")

# --- the samples -------------------------------------------------------------------------------
printf '%8s %10s %8s %6s  %s\n' "t (s)" "RSS (kB)" "threads" "fds" "load"
: > "$work/samples"
start=$SECONDS
while [ $((SECONDS - start)) -lt "$DURATION" ]; do
  sleep "$INTERVAL"
  kill -0 "$server_pid" 2>/dev/null || { echo "tw-server ended during the soak" >&2; exit 1; }
  t=$((SECONDS - start))
  rss=$(status_field "$server_pid" VmRSS)
  threads=$(status_field "$server_pid" Threads)
  nfds=$(ls "/proc/$server_pid/fd" | wc -l)
  echo "$t $rss $threads $nfds" >> "$work/samples"
  printf '%8s %10s %8s %6s  %s\n' "$t" "$rss" "$threads" "$nfds" "$(load)"
done
wait "$wrk_pid" 2>/dev/null || true
wait "$pull_pid" 2>/dev/null || true

# --- the figures -------------------------------------------------------------------------------
echo "load: $(grep -E 'requests in|Requests/sec|Non-2xx|Socket errors' "$work/wrk.txt" | tr -s ' ' | tr '\n' ';')"
read -r pulls_ok pulls_failed < "$work/pulls" || { pulls_ok=?; pulls_failed=?; }
echo "pulls: $pulls_ok completed, $pulls_failed failed"
awk -v half="$((DURATION / 2))" -v limit="$MAX_GROWTH_PCT" '
  { t[NR] = $1; r[NR] = $2; th[NR] = $3; f[NR] = $4 }
  END {
    if (NR == 0) { print "no samples"; exit 1 }
    minr = maxr = r[1]; mint = maxt = th[1]; minf = maxf = f[1]
    for (i = 1; i <= NR; i++) {
      if (r[i] < minr) minr = r[i]; if (r[i] > maxr) maxr = r[i]
      if (th[i] < mint) mint = th[i]; if (th[i] > maxt) maxt = th[i]
      if (f[i] < minf) minf = f[i]; if (f[i] > maxf) maxf = f[i]
      if (mid == 0 && t[i] >= half) mid = i
    }
    if (mid == 0) mid = NR
    # Growth over the second half: the highest RSS after the midpoint against the RSS at it.
    peak2 = r[mid]
    for (i = mid; i <= NR; i++) if (r[i] > peak2) peak2 = r[i]
    growth = (peak2 - r[mid]) * 100 / r[mid]
    printf "RSS: first %.1f MB, min %.1f, max %.1f, at the midpoint (t=%ds) %.1f, last %.1f MB\n",
      r[1] / 1024, minr / 1024, maxr / 1024, t[mid], r[mid] / 1024, r[NR] / 1024
    printf "threads: %d..%d; open descriptors: %d..%d\n", mint, maxt, minf, maxf
    printf "RSS growth over the second half: %.1f%% (limit %s%%): %s\n", growth, limit,
      (growth <= limit ? "ok" : "TOO MUCH")
    exit (growth <= limit ? 0 : 1)
  }' "$work/samples"
