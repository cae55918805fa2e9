#!/usr/bin/env bash
# gateway_bench.sh [BUILD-DIR] [PROBE-OPTION...]
# The daemon end to end, measured with the real binaries over real UDP in
# one private network namespace (re-run through scripts/netns-run when not
# already inside one): starts the xPL hub, the thermostat simulator with the
# small house of tools/thermostat-sim/house.conf (frozen: speed 0), the
# minimal xPL application xpl_echo and the daemon (-d, in a scratch working
# directory under /tmp), then runs gateway_probe, which configures the
# daemon, waits for its load and measures round trips, bus line to report
# latency and the idle daemon, and prints a table. Everything started is
# stopped again on any exit. BUILD-DIR defaults to build-bench; the probe
# options (see bench/gateway_probe.cpp) pass through, e.g. --idle 30.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"
wait_for_name=gateway_bench
build="$top/build-bench"
if [[ $# -gt 0 && "$1" != --* ]]; then
  build=$(cd "$1" && pwd)
  shift
fi

in_namespace() {
  ip -4 addr show dev v0 2>/dev/null | grep -q 'inet 198\.18\.0\.1/'
}
if ! in_namespace; then
  exec "$top/scripts/netns-run" "$0" "$build" "$@"
fi

for program in tools/xpl-hub/xpl-hub tools/thermostat-sim/thermostat-sim gateway/razizeded-ive \
               bench/xpl_echo bench/gateway_probe; do
  [[ -x "$build/$program" ]] || { echo "gateway_bench: $build/$program is not built" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/raz-gateway-bench-XXXXXX)
pids=()
ok=0

# Stops what was started, newest first, by process id: SIGTERM, then
# SIGKILL for what is still there after 8 s (the daemon may sit in its 5 s
# reconnection sleep once the probe has closed the bus).
cleanup() {
  local pid i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for ((i = 0; i < 80; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if ((ok)); then
    rm -rf "$scratch"
  else
    echo "gateway_bench: failed; the logs are kept in $scratch" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/tools/xpl-hub/xpl-hub" -d >"$scratch/hub.log" 2>&1 &
pids+=($!)
wait_for "$scratch/hub.log" "xpl-hub: relaying port" 10

"$build/tools/thermostat-sim/thermostat-sim" --tcp 0 --state "$top/tools/thermostat-sim/house.conf" \
  --speed 0 --log "$scratch/sim.log" --no-stdin >"$scratch/sim.out" &
pids+=($!)
wait_for "$scratch/sim.out" "^ready" 10
sim_port=$(sed -n 's/^listening tcp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/sim.out")

"$build/bench/xpl_echo" bench >"$scratch/echo.out" 2>&1 &
echo_pid=$!
pids+=("$echo_pid")
wait_for "$scratch/echo.out" "^ready" 10

mkdir "$scratch/daemon"
(cd "$scratch/daemon" && exec "$build/gateway/razizeded-ive" -d) >"$scratch/daemon.log" 2>&1 &
daemon_pid=$!
pids+=("$daemon_pid")

"$build/bench/gateway_probe" --sim-port "$sim_port" --daemon-pid "$daemon_pid" \
  --echo-pid "$echo_pid" --hub-log "$scratch/hub.log" "$@"
ok=1
