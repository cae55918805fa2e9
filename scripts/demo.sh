#!/usr/bin/env bash
# The demo. Runs, inside a private network namespace of its own (nothing it
# sends can leave the machine): the project's xPL hub, the xPL logger
# showing everything on the network, a few xPL messages sent with xpl-send,
# and the simulated house of thermostats answering the lines the gateway
# will send it. Needs the build made by scripts/setup.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${RAZ_BUILD:-$top/build}
for tool in tools/xpl-hub/xpl-hub tools/xpl-logger tools/xpl-send tools/thermostat-sim/thermostat-sim; do
  [[ -x "$build/$tool" ]] || { echo "demo: $build/$tool is missing; run scripts/setup.sh first" >&2; exit 1; }
done
if [[ "${1:-}" != "--inside" ]]; then
  exec "$top/scripts/netns-run" "$0" --inside
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }

# Waits up to 10 s for a line matching $2 in file $1.
wait_for() {
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "demo: gave up waiting for '$2' in $1" >&2
  return 1
}

say "xPL hub on UDP port 3865 (private namespace: lo and v0 198.18.0.1/24)"
"$build/tools/xpl-hub/xpl-hub" -d 2>"$work/hub.log" &
pids+=($!)
wait_for "$work/hub.log" 'relaying port'

say "xPL logger: registers with the hub through its heartbeat"
"$build/tools/xpl-logger" >"$work/logger.out" 2>&1 &
pids+=($!)
wait_for "$work/logger.out" '^ready'
echo "logger heard its own heartbeat come back through the hub: hub confirmed"

say "Sending xPL messages with xpl-send; the logger shows them as received"
"$build/tools/xpl-send" -m cmnd -t vellomo-calidrom.house hvac.basic zone=1 mode=heat
"$build/tools/xpl-send" -m cmnd hvac.request request=gateinfo
"$build/tools/xpl-send" -m trig -s vellomo-demo.kitchen sensor.basic device=kitchen type=temp current=21.5
sleep 0.5
sed 's/^/  logger: /' "$work/logger.out" | grep -v 'ready'

say "Simulated house: four thermostats on a TCP serial server at 127.0.0.1 (a minute per second)"
"$build/tools/thermostat-sim/thermostat-sim" --tcp 0 --state "$top/tools/thermostat-sim/house.conf" \
  --speed 60 --no-stdin >"$work/sim.out" 2>&1 &
pids+=($!)
wait_for "$work/sim.out" '^listening tcp'
port=$(sed -n 's/^listening tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.out")
exec 3<>"/dev/tcp/127.0.0.1/$port"

# Sends one thermostat line and prints the answers that come within $2 s.
ask() {
  printf '%s\r' "$1" >&3
  timeout "${2:-1}" cat <&3 | tr '\r' '\n' | sed "s/^/  [$1] -> /" || true
}
ask "SN T?" 1
ask "SN3 HUM?" 1
ask "SN1 SH?" 1
ask "SN5 R1S1?" 1
ask "SN C8?" 1

say "Setting up change notices (C1=ON .. C12=ON) and watching the house for 8 s"
for n in $(seq 12); do printf 'SN C%d=ON\r' "$n" >&3; done
timeout 8 cat <&3 | tr '\r' '\n' | grep . | sed 's/^/  notice: /' || true

say "Done. The gateway daemon (gateway/) itself comes in a later step; today the demo shows its"
echo "   xPL library, hub, logger and sender over real UDP, and the simulated thermostat bus."
