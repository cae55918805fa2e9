#!/usr/bin/env bash
# The test command: installs missing packages, builds a test build with
# AddressSanitizer and UndefinedBehaviorSanitizer (warnings are errors) into
# build-test/, the whole tree once more with clang into build-clang/ (warnings
# are errors there too, so it builds with either compiler; nothing of it is
# run) and the fuzz targets with clang into build-fuzz/, and runs the
# whole CTest suite (the fuzz targets' replays and short runs among it)
# inside a private network namespace. Each test also gets a namespace of its
# own, so tests that bind the xPL port can run side by side.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" --deps-only
cmake -S "$top" -B "$top/build-test" -DCMAKE_BUILD_TYPE=Debug -DRAZ_SANITIZE=ON -DRAZ_WERROR=ON -DRAZ_TESTS=ON \
  -DRAZ_FUZZ_BUILD="$top/build-fuzz"
cmake --build "$top/build-test" -j "$(nproc)"
cmake -S "$top" -B "$top/build-clang" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DRAZ_WERROR=ON -DRAZ_TESTS=ON -DRAZ_BENCH=ON
cmake --build "$top/build-clang" -j "$(nproc)"
"$top/fuzz/build.sh" "$top/build-fuzz"
# The end-to-end cases spend most of their time waiting on the design's own
# timings (a quiet second per thermostat line), not on a core, so many run at
# once even on a small machine.
jobs=$(nproc)
((jobs < 24)) && jobs=24
exec "$top/scripts/netns-run" ctest --test-dir "$top/build-test" --output-on-failure -j "$jobs" "$@"
