#!/usr/bin/env bash
# The benchmark command:
#   scripts/bench.sh [--compare [BASELINE-COMMIT]]
# Installs missing packages, builds an optimized build without sanitizers
# into build-bench/ and runs, inside a private network namespace, the xPL
# library's benchmarks (xpl_bench, xpl_wire_bench), the daemon's allocation
# benchmark (gateway_alloc_bench, when it is built) and the daemon end to
# end (bench/gateway_bench.sh: round trips against a minimal xPL
# application, bus line to report latency, the idle daemon). Everything they
# print goes to standard output and to build-bench/bench-figures.txt.
# Takes about five minutes, most of it the daemon's load and its idle minute.
# --compare then also runs bench/compare.sh, the library against an older
# commit; it reconfigures build-bench/ as a Release build with that baseline,
# and the next plain run configures it back.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/build-bench"

# Inside the namespace: the benchmarks themselves.
if [[ "${1:-}" == --inside ]]; then
  echo "== xpl_bench"
  "$out/bench/xpl_bench" --benchmark_color=false
  echo
  echo "== xpl_wire_bench"
  "$out/bench/xpl_wire_bench" --benchmark_color=false
  echo
  if [[ -x "$out/bench/gateway_alloc_bench" ]]; then
    echo "== gateway_alloc_bench"
    "$out/bench/gateway_alloc_bench"
  else
    echo "== gateway_alloc_bench: not built here"
  fi
  echo
  echo "== The daemon end to end (bench/gateway_bench.sh)"
  exec "$top/bench/gateway_bench.sh" "$out"
fi

compare=0
baseline=()
while (($#)); do
  case "$1" in
    --compare)
      compare=1
      shift
      if [[ $# -gt 0 && "$1" != --* ]]; then
        baseline=("$1")
        shift
      fi
      ;;
    *)
      echo "usage: scripts/bench.sh [--compare [BASELINE-COMMIT]]" >&2
      exit 2
      ;;
  esac
done

"$top/scripts/setup.sh" --deps-only
cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAZ_SANITIZE=OFF -DRAZ_WERROR=OFF \
  -DRAZ_FUZZ=OFF -DRAZ_TESTS=OFF -DRAZ_BENCH=ON -DRAZ_BENCH_BASELINE= >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null

# What the figures were measured on.
machine() {
  local compiler
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$out/CMakeCache.txt")
  echo "== razizeded-ive benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit $(git -C "$top" rev-parse --short HEAD)$(git -C "$top" diff --quiet HEAD -- || echo ' (with changes)')"
  echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  echo "kernel $(uname -r); $("$compiler" --version | head -1); build RelWithDebInfo"
  echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
}

{
  machine
  "$top/scripts/netns-run" "$0" --inside
  if ((compare)); then
    echo
    echo "== bench/compare.sh ${baseline[*]:-}"
    "$top/bench/compare.sh" "${baseline[@]}"
  fi
} 2>&1 | sed -u 's/\x1b\[[0-9;]*m//g' | tee "$out/bench-figures.txt"  # no colour codes
