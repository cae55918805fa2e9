#!/usr/bin/env bash
# compare.sh [BASELINE-COMMIT] [BENCHMARK-OPTION...]
# Measures the xPL wire format of this tree against the library of an older
# commit (by default 6bcfd00, the last one before the parser and formatter
# were rewritten), side by side in one process:
#  1. extracts that commit's xpl/ sources into build-bench/baseline-src;
#  2. builds both libraries (Release, same flags) as modules of the wire
#     benchmark and of the comparison tool into build-bench/;
#  3. runs xpl_wire_diff: every generated and damaged case must give the same
#     outcome and debug lines with both builds;
#  4. runs xpl_wire_bench with both builds interleaved at random, repeated,
#     on one core, and prints medians and ratios.
# Everything runs inside the project's network namespace (the receive case
# attaches to the xPL network). The benchmark options go to Google Benchmark
# (for instance --benchmark_filter=parse).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
baseline=6bcfd00
if [[ $# -gt 0 && "$1" != --* ]]; then
  baseline=$1
  shift
fi
out="$top/build-bench"
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

rm -rf "$out/baseline-src"
mkdir -p "$out/baseline-src"
git -C "$top" archive "$baseline" xpl | tar -x -C "$out/baseline-src"

cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=Release -DRAZ_TESTS=OFF -DRAZ_SANITIZE=OFF \
  -DRAZ_BENCH_BASELINE="$out/baseline-src/xpl" >/dev/null
cmake --build "$out" -j "$jobs" --target xpl_wire_bench xpl_wire_diff >/dev/null

echo "== Same outcomes as $baseline"
"$top/scripts/netns-run" "$out/bench/xpl_wire_diff"

echo "== Speed against $baseline"
"$top/scripts/netns-run" "$out/bench/xpl_wire_bench" \
  --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.1 "$@"
