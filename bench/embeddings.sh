#!/usr/bin/env bash
# Embeddings with all-MiniLM-L6-v2: the native encoder against sentence-transformers on PyTorch
# for the CPU, in the same run, on the same texts.
#
#   1. the reference (bench/python/embeddings_reference.py) at each of THREADS: embeddings/s on a
#      batch of 32 inputs of ~16 and of ~128 tokens, and one short input's in-process latency;
#   2. the native side (tw_embeddings_bench) on the texts the reference printed, with the same
#      run's F32 FMA peak at each thread count: both sides' rates are also given as shares of it;
#   3. tw-server with the model installed (TW_COMPUTE_THREADS=2): one short input's latency over
#      HTTP (wrk, 1 connection), then /v1/embeddings at CONNS connections (bench/embeddings.lua):
#      requests/s and server CPU per request (from /proc/<pid>/stat);
# and prints one summary with the load average beside each part.
#
# The reference runs in its own virtual environment under the build tree ($BUILD_DIR/bench-venv),
# made and filled from PyPI by this script on first use (bench/python/requirements.txt); nothing
# of it is used by `make test`.
#
#   bash bench/embeddings.sh                 # THREADS=1,2 DURATION=10s CONNS=64
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
THREADS=${THREADS:-1,2}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
PORT=${PORT:-18441}
TYPE=${TYPE:-F32}
SERVER="./$BUILD_DIR/tw-server"
NATIVE="./$BUILD_DIR/bench/tw_embeddings_bench"
VENV="$BUILD_DIR/bench-venv"

[ -x "$SERVER" ] && [ -x "$NATIVE" ] || { echo "build first: make build" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run bench/install-deps.sh" >&2; exit 1; }

if [ ! -x "$VENV/bin/python" ]; then python3 -m venv "$VENV"; fi
if ! "$VENV/bin/python" -c "import sentence_transformers" 2>/dev/null; then
  echo "== installing the reference's environment into $VENV (PyPI)"
  "$VENV/bin/pip" install -q -r bench/python/requirements.txt
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "== reference: sentence-transformers (threads $THREADS), load $(load)"
"$VENV/bin/python" bench/python/embeddings_reference.py --threads "$THREADS" --print-inputs \
  >"$work/reference.json"
echo "== native: tw embedding runtime, $TYPE (threads $THREADS), load $(load)"
"$NATIVE" --inputs "$work/reference.json" --threads "$THREADS" --type "$TYPE" \
  --model-dir "$work/models" >"$work/native.json"

echo "== HTTP: tw-server with the model, TW_COMPUTE_THREADS=2, load $(load)"
printf '{"rate_limit_rps": 100000000}\n' >"$work/config.json"
HOME="$work/home" TW_HOST=127.0.0.1 TW_PORT=$PORT TW_MODEL_DIR="$work/models" TW_COMPUTE_THREADS=2 \
  "$SERVER" -config "$work/config.json" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break
  sleep 0.1
done
short=$(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["inputs"]["short"][0]))' "$work/reference.json")
cat >"$work/single.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"text-embedding-3-small","input":$short}'
EOF
# The first request loads the model; the figures start after it.
curl -sf -X POST "http://127.0.0.1:$PORT/v1/embeddings" -d "{\"input\":$short}" >/dev/null

cpu_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
load_single_before=$(load)
wrk -t1 -c1 -d"$DURATION" --latency -s "$work/single.lua" "http://127.0.0.1:$PORT/v1/embeddings" \
  >"$work/single.txt"
load_single_after=$(load)
ticks0=$(cpu_ticks)
load_many_before=$(load)
wrk -t2 -c"$CONNS" -d"$DURATION" -s bench/embeddings.lua "http://127.0.0.1:$PORT/v1/embeddings" \
  >"$work/many.txt"
load_many_after=$(load)
ticks1=$(cpu_ticks)

python3 - "$work" "$(getconf CLK_TCK)" "$load_single_before" "$load_single_after" \
  "$load_many_before" "$load_many_after" "$((ticks1 - ticks0))" <<'EOF'
import json, re, sys
work, hz, lsb, lsa, lmb, lma, ticks = sys.argv[1:8]
ref = json.load(open(f"{work}/reference.json"))
nat = json.load(open(f"{work}/native.json"))
def wrk(path):
    text = open(path).read()
    rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", text).group(1))
    reqs = int(re.search(r"([0-9]+) requests in", text).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: ([0-9]+)", text)
    p50 = re.search(r"50%\s+([0-9.]+)(us|ms|s)", text)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    return rps, reqs, int(non2xx.group(1)) if non2xx else 0, (float(p50.group(1)) * scale[p50.group(2)] if p50 else None)
print(f"tokens per input: short {ref['mean_tokens']['short']}, long {ref['mean_tokens']['long']}; batch {ref['batch']}")
print(f"reference load {ref['load_average_before']} -> {ref['load_average_after']}; native load {nat['load_average_before']:.2f} -> {nat['load_average_after']:.2f}")
# Shares of the same run's F32 FMA peak: each side's multiply-adds per second (the native side
# counts the batch's multiply-adds) over the peak of the thread count.
def share(n, name, per_s):
    peak = n.get("f32_fma_peak_macs_per_s")
    if not peak:
        return "-"
    return f"{per_s / ref['batch'] * n[name]['macs_per_batch'] / peak:.2f}"
print("| threads | inputs | native emb/s | reference emb/s | ratio | F32 FMA peak (G MAC/s) | native share | reference share |")
print("|---|---|---|---|---|---|---|---|")
for r, n in zip(ref["results"], nat["results"]):
    peak = n.get("f32_fma_peak_macs_per_s") or 0
    for name in ("short", "long"):
        a, b = n[name]["embeddings_per_s"], r[name]["embeddings_per_s"]
        print(f"| {r['threads']} | 32 x ~{ref['mean_tokens'][name]} tokens | {a:.1f} | {b:.1f} | {a / b:.2f} | "
              f"{peak / 1e9:.1f} | {share(n, name, a)} | {share(n, name, b)} |")
print("| threads | product (rows x in -> out) | native G MAC/s | share of peak |")
for n in nat["results"]:
    for p in n.get("products", []):
        print(f"| {n['threads']} | {p['rows']} x {p['in']} -> {p['out']} | {p['macs_per_s'] / 1e9:.1f} | {p['share_of_peak']} |")
print("| threads | single short input, in process | native ms | reference ms | |")
for r, n in zip(ref["results"], nat["results"]):
    print(f"| {r['threads']} | median latency | {n['single_short']['latency_ms_median']:.2f} | {r['single_short']['latency_ms_median']:.2f} | |")
rps1, reqs1, bad1, p50 = wrk(f"{work}/single.txt")
two = [r for r in ref["results"] if r["threads"] == 2]
print(f"HTTP, one connection, TW_COMPUTE_THREADS=2: median {p50:.2f} ms, {rps1:.1f} req/s, non-2xx {bad1}; "
      f"reference in process at 2 threads: {two[0]['single_short']['latency_ms_median']:.2f} ms" if two else "")
print(f"  load {lsb} -> {lsa}")
rps, reqs, bad, _ = wrk(f"{work}/many.txt")
cpu_ms = int(ticks) / int(hz) * 1000 / max(reqs, 1)
print(f"HTTP, 64 connections: {rps:.1f} req/s, {reqs} requests, non-2xx {bad}, server CPU {cpu_ms:.2f} ms per request; load {lmb} -> {lma}")
EOF
