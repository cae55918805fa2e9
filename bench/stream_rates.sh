#!/usr/bin/env bash
# stream_rates.sh [BUILD-DIR] [RATE...]
# The daemon under a steady stream of ordinary xPL datagrams to other
# devices, at each of the given even rates (1, 10 and 100 a second by
# default): the steady-stream test of the suite, run once per rate, each in
# a private network namespace of its own and side by side, on a build with
# tests (build-test/ by default, the sanitizer build of scripts/test.sh).
# Per rate it gives how long each set point sent during the stream took to
# reach the bus, the gaps between heartbeats (one a minute), queries
# answered, and bus lines that came too soon. The figures go to standard
# output and to BUILD-DIR/stream-figures.txt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-test"
if [[ $# -gt 0 && ! "$1" =~ ^[0-9]+$ ]]; then
  build=$(cd "$1" && pwd)
  shift
fi
rates=("$@")
((${#rates[@]} > 0)) || rates=(1 10 100)
test_binary="$build/tests/gateway_robust_stream_test"
[[ -x "$test_binary" ]] || { echo "stream_rates: $test_binary is not built" >&2; exit 1; }
figures="$build/stream-figures.txt"
echo "# bench/stream_rates.sh $(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$top" describe --always --dirty)" >"$figures"
pids=()
for rate in "${rates[@]}"; do
  RAZ_STREAM_RATE=$rate RAZ_FIGURES_FILE=$figures "$top/scripts/netns-run" "$test_binary" \
    --gtest_filter='XplStream.CommandsReach*' >"$build/stream-$rate.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
cat "$figures"
((status == 0)) || echo "stream_rates: a run failed; see $build/stream-RATE.log" >&2
exit $status
