#!/usr/bin/env bash
# Builds the fuzz flavour and runs every libFuzzer target for SECONDS
# (default 60), all at once, each on its own core. A target reads its seed
# corpus (fuzz/corpus/<target>, in the repository) and grows a working corpus
# in .local/fuzz/<target>; crashing inputs land in .local/fuzz/crashes/.
# Copy an input worth keeping (a fixed crash) into the seed corpus: the unit
# tests replay every seed.
#   scripts/fuzz.sh [SECONDS]        FUZZ_TARGETS="fuzz_jwt fuzz_router" to pick
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
./scripts/build.sh fuzz
work=.local/fuzz
mkdir -p "$work/crashes"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets=${FUZZ_TARGETS:-$(cd build-fuzz/fuzz && ls)}
pids=()
for t in $targets; do
  mkdir -p "$work/$t" "fuzz/corpus/$t"
  nice -n 10 "build-fuzz/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$work/crashes/$t-" "$work/$t" "fuzz/corpus/$t" \
    >"$work/$t.log" 2>&1 &
  pids+=("$!:$t")
done
status=0
for entry in "${pids[@]}"; do
  if wait "${entry%%:*}"; then
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/${entry#*:}.log" | cut -d' ' -f2)
    echo "ok      ${entry#*:}  (${runs:-?} runs)"
  else
    echo "FAILED  ${entry#*:}  (see $work/${entry#*:}.log)"
    status=1
  fi
done
exit $status
