#!/usr/bin/env bash
# End-to-end load against a local tw-server, measured against nginx serving a fixed small JSON
# body on the same machine, then the component micro-benchmarks.
#
# The machine is shared and noisy, so every throughput figure is a ratio to an nginx run taken
# right before it in the same round, rounds are repeated, and the median ratio is reported with
# the load average. Server CPU and context switches per request come from `perf stat -p` on the
# server (all its threads, including ones that come and go); without perf, CPU comes from
# /proc/<pid>/stat and switches are not reported.
#
#   bash bench/run.sh                      # uses build/ (make bench builds it first)
#   DURATION=5s ROUNDS=3 SCENARIOS="streams health" bash bench/run.sh
#   SERVER=/path/to/other/tw-server bash bench/run.sh   # another build of the server
#
# Scenarios: native streams idle cached embeddings health startup unique metrics components
# batching
# (native: bench/native's tw_native_bench, inference against the machine's limits; it appends its
# table to bench/RESULTS.md. NATIVE_THREADS picks its thread counts, default 1,2. batching:
# batching_bench, concurrent streamed chats against a single stream.)
# Everything runs on 127.0.0.1; each wrk run is bounded by DURATION, each load client by its own
# time bound, each wait by a fixed number of tries.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
PORT=${PORT:-18434}
NGINX_PORT=${NGINX_PORT:-18435}
STREAMS=${STREAMS:-1000}
IDLE_CONNS=${IDLE_CONNS:-10000}
STARTS=${STARTS:-10}
SCENARIOS=${SCENARIOS:-"native streams idle cached embeddings health startup unique metrics components batching"}
HERE=bench
SERVER=${SERVER:-"./$BUILD_DIR/tw-server"}
LOADER="./$BUILD_DIR/bench/stream_load"
REFERENCE="./$BUILD_DIR/bench/stream_reference"
REF_PORT=${REF_PORT:-18436}

wants() { [[ " $SCENARIOS " == *" $1 "* ]]; }

# Native inference needs none of the HTTP tools; run alone, it needs nothing else either.
if wants native; then
  NATIVE="./$BUILD_DIR/bench/tw_native_bench"
  [ -x "$NATIVE" ] || { echo "build first: make build" >&2; exit 1; }
  echo "== native inference against the machine's limits (threads ${NATIVE_THREADS:-1,2})"
  "$NATIVE" --threads "${NATIVE_THREADS:-1,2}" --results bench/RESULTS.md \
    --label "tree $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
  SCENARIOS=" $SCENARIOS "
  SCENARIOS=${SCENARIOS// native / }
  [[ -z ${SCENARIOS// /} ]] && exit 0
fi

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run bench/install-deps.sh" >&2; exit 1; }
done
[ -x "$SERVER" ] && [ -x "$LOADER" ] && [ -x "$REFERENCE" ] || { echo "build first: make build" >&2; exit 1; }

# Ten thousand sockets on each side need the open-file limit raised to what the system allows.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
dur_s=${DURATION%s}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
printf '{"rate_limit_rps": 100000000}\n' > "$work/config.json"

use_perf=0
if command -v perf >/dev/null && perf stat -e task-clock,context-switches -x, -o /dev/null true 2>/dev/null; then
  use_perf=1
fi

load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "n/a"; else print v[int((NR + 1) / 2)]}'; }
status_field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# --- reference: nginx in the foreground under a private prefix -------------------------------
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      default_type application/json;
      return 200 '{"status":"ok"}';
    }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)
reference="http://127.0.0.1:$NGINX_PORT/"
for _ in $(seq 1 100); do
  curl -fsS "$reference" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fsS "$reference" >/dev/null || { echo "nginx did not come up" >&2; cat "$work/nginx/logs/error.log" >&2; exit 1; }

# --- tw-server -------------------------------------------------------------------------------
server_pid=""
start_server() {  # start_server NAME [ENV=VALUE...]
  local name=$1; shift
  mkdir -p "$work/$name"
  env HOME="$work/$name" TW_HOST=127.0.0.1 TW_PORT=$PORT "$@" \
    "$SERVER" -config "$work/config.json" >"$work/$name/stdout" 2>"$work/$name/stderr" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 1 200); do
    grep -q "listening" "$work/$name/stdout" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "tw-server did not come up:" >&2; cat "$work/$name/stderr" >&2; exit 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# Server CPU (µs) and context switches over the time between probe_begin and probe_end.
probe_begin() {
  ticks0=$(cpu_ticks "$server_pid")
  if [ $use_perf = 1 ]; then
    perf stat -e task-clock,context-switches -x, -o "$work/perf.txt" -p "$server_pid" &
    perf_pid=$!
    sleep 0.3  # let perf attach before the load starts
  fi
}
probe_end() {  # sets cpu_us and switches
  local ticks1 hz
  ticks1=$(cpu_ticks "$server_pid")
  hz=$(getconf CLK_TCK)
  cpu_us=$(( (ticks1 - ticks0) * 1000000 / hz ))
  switches=n/a
  if [ $use_perf = 1 ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    local ms
    ms=$(awk -F, '$3 == "task-clock" {print $1}' "$work/perf.txt")
    switches=$(awk -F, '$3 == "context-switches" {print $1}' "$work/perf.txt")
    [[ $ms =~ ^[0-9.]+$ ]] && cpu_us=$(awk -v m="$ms" 'BEGIN {printf "%d", m * 1000}')
    [[ $switches =~ ^[0-9]+$ ]] || switches=n/a
  fi
}
per() {  # per TOTAL COUNT -> TOTAL / COUNT with one decimal
  awk -v t="$1" -v n="$2" 'BEGIN {if (t == "n/a" || n == 0) print "n/a"; else printf "%.1f", t / n}'
}

# Peak threads, RSS and open descriptors of the server, sampled every 50 ms until stopped.
# The sampler starts no process while it runs (bash built-ins only; the pause is a read with a
# time limit from a pipe nobody writes to): a process started every few milliseconds would take
# CPU from the server under load, which the reference runs are not charged.
sample_begin() {
  ( peak_t=0; peak_r=0; peak_f=0; f=0
    exec {pause}<> <(:)
    for ((i = 0; i < 2400; i++)); do
      [ -e "$work/sample.stop" ] && break
      t=0; r=0
      while read -r key value _; do
        case $key in Threads:) t=$value ;; VmRSS:) r=$value ;; esac
      done < "/proc/$server_pid/status" 2>/dev/null
      # Listing thousands of descriptors takes milliseconds: then once a second is enough.
      if ((f < 2000 || i % 20 == 0)); then
        open_fds=("/proc/$server_pid/fd/"*)
        f=${#open_fds[@]}
      fi
      [ "$t" -gt $peak_t ] && peak_t=$t
      [ "$r" -gt $peak_r ] && peak_r=$r
      [ "$f" -gt $peak_f ] && peak_f=$f
      read -r -t 0.05 -u "$pause" _ || true
    done
    echo "$peak_t $peak_r $peak_f" > "$work/sample.out" ) &
  sampler_pid=$!
}
sample_end() {  # sets peak_threads, peak_rss_mb, peak_fds
  touch "$work/sample.stop"
  wait "$sampler_pid" 2>/dev/null || true
  rm -f "$work/sample.stop"
  read -r peak_threads peak_rss_kb peak_fds < "$work/sample.out"
  peak_rss_mb=$(awk -v k="$peak_rss_kb" 'BEGIN {printf "%.1f", k / 1024}')
}

# wrk run; sets rps, requests, non2xx, sockerr.
run_wrk() {  # run_wrk CONNECTIONS URL [wrk args...]
  local c=$1 url=$2; shift 2
  wrk -t"$THREADS" -c"$c" -d"$DURATION" "$@" "$url" > "$work/wrk.txt" 2>&1 || true
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$work/wrk.txt")
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.txt")
  sockerr=$(awk -F'Socket errors: ' 'NF > 1 {print $2}' "$work/wrk.txt")
  rps=${rps:-0}; requests=${requests:-0}; non2xx=${non2xx:-0}
}

# --- scenarios -------------------------------------------------------------------------------
# Throughput against nginx: ROUNDS of (nginx, tw-server) back to back, median ratio.
ratio_scenario() {  # ratio_scenario TITLE PATH [wrk args...]
  local title=$1 path=$2; shift 2
  echo "== $title, $CONNS connections, $ROUNDS rounds of $DURATION (nginx, then tw-server)"
  : > "$work/ratios"
  : > "$work/cpus"
  : > "$work/sws"
  : > "$work/floor"
  for round in $(seq 1 "$ROUNDS"); do
    run_wrk "$CONNS" "$reference"
    local ref=$rps
    sample_begin
    probe_begin
    run_wrk "$CONNS" "http://127.0.0.1:$PORT$path" "$@"
    probe_end
    sample_end
    local ratio cpu sw
    ratio=$(awk -v a="$rps" -v b="$ref" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
    cpu=$(per "$cpu_us" "$requests")
    sw=$(per "$switches" "$requests")
    echo "$ratio" >> "$work/ratios"
    echo "$cpu" >> "$work/cpus"
    echo "$sw" >> "$work/sws"
    printf '  round %d: nginx %s req/s, tw-server %s req/s (non-2xx %s%s), ratio %s, server CPU %s µs/req, switches %s/req, peak threads %s, peak RSS %s MB, load %s\n' \
      "$round" "$ref" "$rps" "$non2xx" "${sockerr:+, socket errors: $sockerr}" "$ratio" "$cpu" "$sw" \
      "$peak_threads" "$peak_rss_mb" "$(load)"
    if [ -n "${REPLY_FLOOR:-}" ]; then
      # The same fixed reply from stream_reference --reply: what this server design can reach.
      local tw_pid=$server_pid tw_rps=$rps
      start_reference --reply "$REPLY_FLOOR"
      probe_begin
      run_wrk "$CONNS" "http://127.0.0.1:$REF_PORT$path" "$@"
      probe_end
      kill "$server_pid" 2>/dev/null || true
      wait "$server_pid" 2>/dev/null || true
      server_pid=$tw_pid
      printf '    minimal Beast server, same reply: %s req/s (%s of nginx), CPU %s µs/req; tw-server is %s of it\n' \
        "$rps" "$(awk -v a="$rps" -v b="$ref" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" \
        "$(per "$cpu_us" "$requests")" "$(awk -v a="$tw_rps" -v b="$rps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
      awk -v a="$rps" -v b="$ref" 'BEGIN {printf "%.2f\n", (b > 0 ? a / b : 0)}' >> "$work/floor"
    fi
  done
  printf '  median ratio %s, CPU %s µs/req, switches %s/req, load %s\n' \
    "$(median < "$work/ratios")" "$(median < "$work/cpus")" "$(median < "$work/sws")" "$(load)"
  if [ -n "${REPLY_FLOOR:-}" ]; then
    echo "  minimal Beast server against nginx, median: $(median < "$work/floor")"
  fi
}

# stream_reference on REF_PORT (with --reply health|chat: a fixed reply); sets server_pid.
start_reference() {
  "$REFERENCE" "$@" --port "$REF_PORT" --threads "$(nproc)" > "$work/reference.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 1 100); do grep -q listening "$work/reference.out" 2>/dev/null && break; sleep 0.05; done
}

# The stream load against PORT; sets line, cpu (µs per stream), p50 and p99.
measure_streams() {  # measure_streams PORT
  sample_begin
  probe_begin
  "$LOADER" --port "$1" --conns "$STREAMS" --timeout-ms 5000 --max-seconds 20 > "$work/loader.txt"
  probe_end
  sample_end
  line=$(cat "$work/loader.txt")
  cpu=$(per "$cpu_us" "$STREAMS")
  p50=$(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<< "$line")
  p99=$(sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p' <<< "$line")
}

scenario_streams() {
  echo "== $STREAMS concurrent streamed chats (default reply), $ROUNDS rounds, a fresh server each;"
  echo "   each round first measures stream_reference, the minimal Beast server sending the same bytes"
  : > "$work/p50"; : > "$work/p99"; : > "$work/cpu_ratio"; : > "$work/p50_ratio"; : > "$work/p99_ratio"
  local line cpu p50 p99 ref_cpu ref_p50 ref_p99
  for round in $(seq 1 "$ROUNDS"); do
    # The reference: same load, same bytes, nothing but the transport.
    start_reference
    measure_streams "$REF_PORT"
    ref_cpu=$cpu; ref_p50=$p50; ref_p99=$p99
    printf '  round %d reference: %s\n    reference CPU %s µs/stream, switches %s/stream, peak RSS %s MB, load %s\n' \
      "$round" "$line" "$cpu" "$(per "$switches" "$STREAMS")" "$peak_rss_mb" "$(load)"
    stop_server

    # All the load comes from one address: lift the per-client cap above it.
    start_server "streams$round" TW_MAX_CONNECTIONS=$((STREAMS + 1000)) \
      TW_MAX_CONNECTIONS_PER_CLIENT=$((STREAMS + 1000))
    measure_streams "$PORT"
    echo "$p50" >> "$work/p50"
    echo "$p99" >> "$work/p99"
    awk -v a="$cpu" -v b="$ref_cpu" 'BEGIN {if (b + 0 > 0) printf "%.2f\n", a / b}' >> "$work/cpu_ratio"
    awk -v a="$p50" -v b="$ref_p50" 'BEGIN {if (b + 0 > 0) printf "%.2f\n", a / b}' >> "$work/p50_ratio"
    awk -v a="$p99" -v b="$ref_p99" 'BEGIN {if (b + 0 > 0) printf "%.2f\n", a / b}' >> "$work/p99_ratio"
    printf '  round %d tw-server: %s\n' "$round" "$line"
    printf '    server CPU %s µs/stream, switches %s/stream, peak threads %s, peak RSS %s MB (VmHWM %s kB), peak fds %s, load %s\n' \
      "$cpu" "$(per "$switches" "$STREAMS")" "$peak_threads" "$peak_rss_mb" \
      "$(status_field "$server_pid" VmHWM)" "$peak_fds" "$(load)"
    stop_server
  done
  echo "  median p50 $(median < "$work/p50") ms, median p99 $(median < "$work/p99") ms, load $(load)"
  echo "  against the reference (median of rounds): CPU per stream $(median < "$work/cpu_ratio")x," \
    "p50 $(median < "$work/p50_ratio")x, p99 $(median < "$work/p99_ratio")x"
}

scenario_idle() {
  echo "== $IDLE_CONNS idle keep-alive connections held while $CONNS others get chat replies (cache hits)"
  start_server idle TW_MAX_CONNECTIONS=$((IDLE_CONNS + 1000)) TW_MAX_CONNECTIONS_PER_CLIENT=$((IDLE_CONNS + 1000))
  run_wrk "$CONNS" "$reference"
  local ref=$rps
  "$LOADER" --idle --port "$PORT" --conns "$IDLE_CONNS" --timeout-ms 10000 \
    --hold-seconds $((dur_s + 3)) > "$work/idle.txt" &
  local idle_pid=$!
  pids+=("$idle_pid")
  for _ in $(seq 1 600); do
    grep -q '^ready' "$work/idle.txt" && break
    kill -0 "$idle_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "  $(grep '^ready' "$work/idle.txt" || echo 'idle client never got ready')"
  sample_begin
  probe_begin
  run_wrk "$CONNS" "http://127.0.0.1:$PORT/v1/chat/completions" -s "$HERE/chat_repeated.lua"
  probe_end
  sample_end
  wait "$idle_pid" 2>/dev/null || true
  echo "  $(grep '^end' "$work/idle.txt" || echo 'idle client did not finish')"
  printf '  chat: %s req/s (non-2xx %s%s), nginx just before %s req/s, ratio %s, CPU %s µs/req\n' \
    "$rps" "$non2xx" "${sockerr:+, socket errors: $sockerr}" "$ref" \
    "$(awk -v a="$rps" -v b="$ref" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" "$(per "$cpu_us" "$requests")"
  printf '  server: peak threads %s, peak RSS %s MB, peak fds %s, load %s\n' \
    "$peak_threads" "$peak_rss_mb" "$peak_fds" "$(load)"
  stop_server
}

scenario_startup() {
  echo "== start to listening line and idle RSS, $STARTS starts"
  : > "$work/starts"; : > "$work/rss"
  for i in $(seq 1 "$STARTS"); do
    mkdir -p "$work/start$i"
    local t0 t1 line fd pid
    t0=$EPOCHREALTIME
    exec {fd}< <(HOME="$work/start$i" TW_HOST=127.0.0.1 TW_PORT=$PORT exec "$SERVER" -config "$work/config.json" 2>/dev/null)
    pid=$!
    pids+=("$pid")
    line=""
    read -r -t 10 -u "$fd" line || true
    t1=$EPOCHREALTIME
    [[ $line == *listening* ]] || { echo "  start $i: no listening line" >&2; }
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", (b - a) * 1000}' >> "$work/starts"
    sleep 0.5
    status_field "$pid" VmRSS >> "$work/rss"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exec {fd}<&-
  done
  printf '  start to listening line: median %s ms (all: %s); idle RSS median %s MB; load %s\n' \
    "$(median < "$work/starts")" "$(sort -g "$work/starts" | tr '\n' ' ')" \
    "$(median < "$work/rss" | awk '{printf "%.1f", $1 / 1024}')" "$(load)"
}

echo "$SERVER ($(sha256sum "$SERVER" | cut -c1-12)), tree $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores, perf: $([ $use_perf = 1 ] && echo yes || echo no), load $(load)"
wants streams && scenario_streams
wants idle && scenario_idle
if wants cached || wants embeddings || wants health || wants unique || wants metrics; then
  start_server api
  wants cached && REPLY_FLOOR=chat ratio_scenario "chat, repeated prompt (cache hits, audit line written)" \
    /v1/chat/completions -s "$HERE/chat_repeated.lua"
  wants embeddings && ratio_scenario "embeddings" /v1/embeddings -s "$HERE/embeddings.lua"
  wants health && REPLY_FLOOR=health ratio_scenario "health" /health
  wants unique && ratio_scenario "chat, unique prompts (generation)" \
    /v1/chat/completions -s "$HERE/chat_unique.lua"
  wants metrics && ratio_scenario "metrics page" /metrics
  stop_server
fi
wants startup && scenario_startup

if wants components && [ -x "./$BUILD_DIR/bench/tw_bench_components" ]; then
  echo "== components"
  "./$BUILD_DIR/bench/tw_bench_components" --benchmark_min_time=0.2
fi

# Continuous batching of native generations on a random 135M-shaped Q8_0 model, 2 compute
# threads (the model file is written once, outside the clone).
if wants batching && [ -x "./$BUILD_DIR/bench/batching_bench" ]; then
  echo "== batching"
  TW_COMPUTE_THREADS=${TW_COMPUTE_THREADS:-2} "./$BUILD_DIR/bench/batching_bench"
fi
