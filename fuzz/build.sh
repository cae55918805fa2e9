#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# with clang into build-fuzz/, or into the directory given.
#
#   fuzz/build.sh [BUILDDIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-fuzz}
jobs=$(nproc)
((jobs > 8)) && jobs=8
cmake -S "$top" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAZ_FUZZ=ON -DRAZ_WERROR=ON -DRAZ_TESTS=OFF -DRAZ_BENCH=OFF
cmake --build "$build" -j "$jobs" --target fuzzers
