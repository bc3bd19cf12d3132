#!/usr/bin/env bash
# Runs every fuzz target (or those named) of a TW_FUZZ build tree for a given time each, one
# process at a time and niced, since the machine is usually shared. New inputs go to a scratch
# corpus in the build tree (the checked-in seeds under fuzz/corpus/ are read, never written);
# a crash leaves its input under <build>/fuzz-crashes/<target>/ and fails the script.
#
#   fuzz/run.sh <build-dir> <seconds-per-target> [target...]
#
# FUZZ_FLAGS adds libFuzzer flags to every run: for instance "-fork=8" for a target whose inputs
# mostly wait (streamed replies are paced by timers), so that several run side by side.
set -uo pipefail

BUILD=${1:?usage: fuzz/run.sh <build-dir> <seconds-per-target> [target...]}
SECONDS_PER_TARGET=${2:?seconds per target}
shift 2
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$BUILD" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$ROOT"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

failed=()
for t in "${targets[@]}"; do
  exe="$BUILD/fuzz/tw_fuzz_$t"
  if [ ! -x "$exe" ]; then
    echo "fuzz: $t: $exe is not built" >&2
    failed+=("$t")
    continue
  fi
  work="$BUILD/fuzz-work/$t"
  crashes="$BUILD/fuzz-crashes/$t"
  mkdir -p "$work" "$crashes"
  log="$BUILD/fuzz-work/$t.log"
  echo "fuzz: $t for ${SECONDS_PER_TARGET}s (log: $log)"
  TIMEFORMAT="fuzz: $t: %U s user + %S s system CPU, %R s wall"
  time {
    (cd "$work" && nice -n 15 "$exe" -max_total_time="$SECONDS_PER_TARGET" -timeout=30 \
      -rss_limit_mb=4096 -artifact_prefix="$crashes/" -print_final_stats=1 ${FUZZ_FLAGS:-} \
      "$work" "$ROOT/fuzz/corpus/$t" >"$log" 2>&1)
  }
  rc=$?
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | tail -2 | sed "s/^/fuzz: $t: /"
  if [ $rc -ne 0 ]; then
    echo "fuzz: $t FAILED (exit $rc); inputs in $crashes:" >&2
    ls "$crashes" >&2
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
