#!/usr/bin/env bash
# The long fault runs of the daemon, kept out of the test command: the
# allocation failures and the xPL flood as in the suite, then 20 outages of
# the serial server in a row on a house of three thermostats (about 20
# minutes) and 20 configuration changes. Each runs inside a private network
# namespace, on the sanitizer build of scripts/test.sh (build-test/).
# Figures go to standard output and to build-test/faults-figures.txt, or to
# the file given as the first argument.
#   RAZ_FAULT_CYCLES       outages (20)
#   RAZ_FAULT_THERMOSTATS  thermostats of the house, 1 to 3 (3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
figures=${1:-$top/build-test/faults-figures.txt}
"$top/scripts/setup.sh" --deps-only
cmake -S "$top" -B "$top/build-test" -DCMAKE_BUILD_TYPE=Debug -DRAZ_SANITIZE=ON -DRAZ_WERROR=ON \
  -DRAZ_TESTS=ON >/dev/null
cmake --build "$top/build-test" -j 8 --target gateway_robust_alloc_test gateway_robust_flood_test \
  gateway_robust_reconnect_test
mkdir -p "$(dirname "$figures")"
{
  echo "# scripts/faults.sh $(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$top" describe --always --dirty)"
} >"$figures"
export RAZ_FIGURES_FILE=$figures
status=0
run() {
  local started=$SECONDS result=passed
  "$top/scripts/netns-run" "$top/build-test/tests/$1" "${@:2}" || { result=FAILED; status=1; }
  echo "$1: $result in $((SECONDS - started)) s" >>"$figures"
}
run gateway_robust_alloc_test
run gateway_robust_flood_test
RAZ_FAULT_CYCLES=${RAZ_FAULT_CYCLES:-20} RAZ_FAULT_THERMOSTATS=${RAZ_FAULT_THERMOSTATS:-3} \
  run gateway_robust_reconnect_test --gtest_filter='SerialServerOutages.*:ConfigurationChanges.*'
echo "figures in $figures"
exit $status
