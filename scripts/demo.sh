#!/usr/bin/env bash
# The demo: the whole system on a small simulated house, inside a private
# network namespace of its own (nothing it sends can leave the machine).
#
#   scripts/demo.sh [--duration SECONDS]
#
# It starts the project's xPL hub, the xPL logger, the thermostat simulator
# (two temperature thermostats, one of them with two remote sensors, and a
# humidity control, sped up so the house changes every few seconds) and the
# gateway daemon in the foreground with history recording. It configures the
# daemon over xPL, shows the load of the thermostats and then the live
# reports, sends a few commands and queries, and at the end (Ctrl-C, or
# after SECONDS, by default 300) draws the history graphs, says where they
# are and stops everything it started. Needs the build of scripts/setup.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"
wait_for_name=demo
build=${RAZ_BUILD:-$top/build}
duration=300
inside=0
while (($#)); do
  case $1 in
    --duration) duration=${2:?--duration needs a number of seconds}; shift 2 ;;
    --inside) inside=1; shift ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: scripts/demo.sh [--duration SECONDS]" >&2; exit 2 ;;
  esac
done
[[ $duration =~ ^[0-9]+$ ]] || { echo "demo: --duration wants whole seconds" >&2; exit 2; }
for prog in gateway/razizeded-ive tools/xpl-hub/xpl-hub tools/xpl-logger tools/xpl-send \
            tools/thermostat-sim/thermostat-sim tools/razizeded-ive-graph; do
  [[ -x "$build/$prog" ]] || { echo "demo: $build/$prog is missing; run scripts/setup.sh first" >&2; exit 1; }
done
if ((!inside)); then
  exec "$top/scripts/netns-run" "$0" --inside --duration "$duration"
fi

work=$(mktemp -d /tmp/razizeded-ive-demo.XXXXXX)
mkdir -p "$work/gateway" "$work/history" "$work/graphs"
pids=()
started=$(date +%s)
interrupted=0
trap 'interrupted=1' INT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
note() { printf '   %s\n' "$*"; }

stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT

# Starts a program in a session of its own, so Ctrl-C reaches only this
# script, which then stops everything in order.
start() {
  local out=$1
  shift
  setsid "$@" >"$out" 2>&1 </dev/null &
  pids+=($!)
}

cat >"$work/house.conf" <<'EOF'
# The demo house.
thermostat 1
  # Living room: heating, with a temperature and a humidity sensor in the hall
  type = temp
  temperature = 66.4
  heat = 68
  cool = 76
  mode = heat
  outdoor = 38
  id = MODEL#TSIM-100 T LIVING
  module1 = RT:65,RH:44
thermostat 2
  # Bedroom: automatic, kept cooler
  type = temp
  temperature = 65.2
  heat = 64
  cool = 74
  mode = auto
  outdoor = 38
  id = MODEL#TSIM-100 T BEDROOM
thermostat 3
  # Basement: dehumidifying against damp ground
  type = humid
  humidity = 57
  humidify = 30
  dehumidify = 50
  mode = dehum
  outdoor-humidity = 72
  id = MODEL#TSIM-100 H BASEMENT
EOF

say "xPL hub on UDP port 3865 (private namespace: lo and v0 198.18.0.1/24)"
start "$work/hub.log" "$build/tools/xpl-hub/xpl-hub" -d
wait_for "$work/hub.log" 'relaying port'
note "$(grep -m1 'relaying port' "$work/hub.log" | sed 's/^.*xpl-hub: //')"

say "xPL logger: every message on the network goes to $work/xpl.log"
start "$work/xpl.log" "$build/tools/xpl-logger"
wait_for "$work/xpl.log" '^ready'

say "Simulated house: thermostats 1 and 2 (temperature; 1 with two remote sensors), 3 (humidity)"
start "$work/sim.out" "$build/tools/thermostat-sim/thermostat-sim" --tcp 0 --state "$work/house.conf" \
  --speed 20 --control 0 --no-stdin --log "$work/bus.log"
wait_for "$work/sim.out" '^ready'
port=$(sed -n 's/^listening tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.out")
control=$(sed -n 's/^control tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.out")
note "a serial server at 127.0.0.1:$port; the house runs 20 times as fast as life"

# ---- MQTT (its own block): a broker on 127.0.0.1 inside the namespace, a
# client that logs everything, and the daemon's "-mqtt" settings.
mqtt_args=()
if command -v mosquitto >/dev/null && command -v mosquitto_sub >/dev/null; then
  say "MQTT broker (mosquitto) on 127.0.0.1:1883; every MQTT message goes to $work/mqtt.log"
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' \
    "$(id -un)" >"$work/mosquitto.conf"
  start "$work/mosquitto.log" mosquitto -c "$work/mosquitto.conf"
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done
  start "$work/mqtt.log" mosquitto_sub -h 127.0.0.1 -t '#' -v
  printf '# the demo broker\nhost = 127.0.0.1\n' >"$work/mqtt.conf"
  mqtt_args=(-mqtt "$work/mqtt.conf")
  note "the gateway gets -mqtt $work/mqtt.conf"
fi
# ---- end of the MQTT block

say "The gateway daemon, in the foreground with traces (-d), working directory $work/gateway"
(cd "$work/gateway" && exec setsid "$build/gateway/razizeded-ive" -d "${mqtt_args[@]}" >"$work/gateway.log" 2>&1 </dev/null) &
gwpid=$!
pids+=($gwpid)
id=$("$build/tools/xpl-send" -w 10 -n 1 -from 'vellomo-calidrom.*' hbeat.request command=request |
  awk '{print $4; exit}')
[[ -n $id ]] || { echo "demo: the gateway did not answer; see $work/gateway.log" >&2; exit 1; }
note "it announces itself as $id, not configured yet (config.app heartbeats)"

# Shows the logger's lines from now on, a little shortened.
show_traffic() {
  tail -n 0 -F --pid=$$ "$work/xpl.log" 2>/dev/null | while read -r day clock type source target schema rest; do
    case $source:$schema in
      vellomo-send.*:hbeat.app) continue ;;  # xpl-send introducing itself to the hub
      *:hbeat.app) what="heartbeat" ;;
      *:config.app) what="heartbeat (unconfigured)" ;;
      *:hbeat.end | *:config.end) what="goodbye" ;;
      *) what=$schema ;;
    esac
    printf '   %s %-5s %-16s %-13s %s\n' "${clock%.*}" "${type#xpl-}" "${source%%.*}" "$what" "$rest"
  done
}

say "Configuring it over xPL: a config.response with xpl-send"
cmd=("$build/tools/xpl-send" -t "$id" config.response newconf=demo type=net-address
  net-address=127.0.0.1 "net-port=$port" rrd=true "rrddir=$work/history")
note "xpl-send $(printf '%q ' "${cmd[@]:1}")"
"${cmd[@]}"
gw=vellomo-calidrom.demo
wait_for "$work/gateway/razizeded-ive.xml" 'net-port' 10
note "saved in $work/gateway/razizeded-ive.xml; the gateway is now $gw"

say "Loading the thermostats: set-up lines to all, then readings and set points, then sensors"
note "one line a second, after a quiet second on the bus; it takes about a minute"
show_traffic &
pids+=($!)
sent=0
until ((interrupted)) || grep -q 'hvac.gateway event=' "$work/xpl.log"; do
  now=$(grep -c ' rx ' "$work/bus.log" || true)
  if ((now != sent)); then
    line=$(grep ' rx ' "$work/bus.log" | tail -n 1 | cut -d' ' -f5-)
    printf '   load: %2d lines written, the last "%s"\n' "$now" "$line"
    sent=$now
  fi
  sleep 0.5 || true
done
((interrupted)) || note "loaded in $(($(date +%s) - started)) s since the demo started; zone reports from now on"
sleep 4 || true

# The examples; Ctrl-C skips to the end (a command it stops is no error).
examples() {
  xsend() { "$build/tools/xpl-send" "$@" || true; }

  say "A set point: hvac.basic setpoint heat 70 for zone 1 (the thermostat's answer is reported)"
  xsend -t "$gw" hvac.basic command=setpoint zone=1 setpoint=heat temperature=70
  sleep 5 || true

  say "A text on the screen of thermostat 2: osd.basic write (confirmed with osd.confirm)"
  xsend -t "$gw" osd.basic command=write zone=2 "text=Dinner at seven" delay=20
  sleep 5 || true
  exec 4<>"/dev/tcp/127.0.0.1/$control"
  printf 'show 2\n' >&4
  while read -r -t 2 reply <&4; do
    case $reply in *message*) note "thermostat 2 shows:${reply#*=}" ;; ok) break ;; esac
  done
  exec 4>&-

  say "A query: hvac.request zone 1, answered with an xpl-stat to the one who asked"
  xsend -w 10 -n 1 -type stat -schema 'hvac.zone' -t "$gw" hvac.request request=zone zone=1 |
    sed 's/^/   answer: /'
  xsend -w 10 -n 1 -type stat -schema 'hvac.zonelist' -t "$gw" hvac.request request=zonelist |
    sed 's/^/   answer: /'
}
((interrupted)) || examples

# ---- MQTT (its own block): what the broker carries beside xPL, and a
# command from MQTT with its result.
mqtt_examples() {
  local base=razizeded-ive
  say "MQTT beside xPL: a few retained state topics and Home Assistant discovery configs"
  grep -E "^$base/(status|link|zone/1/(mode|temperature|heat-setpoint|available)|zone/3/(humidity|dehumidifier)) " \
    "$work/mqtt.log" | tail -n 8 | sed 's/^/   mqtt: /'
  grep -E '^homeassistant/(climate|humidifier)/' "$work/mqtt.log" | head -n 2 | cut -c1-150 |
    sed 's/^/   mqtt: /;s/$/.../'
  note "$(grep -c '^homeassistant/' "$work/mqtt.log") discovery configs in all"
  say "An MQTT command: $base/zone/1/heat-setpoint/set 71 (the same bus line as hvac.basic)"
  mosquitto_sub -h 127.0.0.1 -t "$base/zone/1/result" -C 1 -W 20 -v >"$work/result.txt" 2>/dev/null &
  local waiter=$!
  sleep 0.5 || true
  mosquitto_pub -h 127.0.0.1 -t "$base/zone/1/heat-setpoint/set" -m 71 || true
  wait "$waiter" 2>/dev/null || true
  sed 's/^/   mqtt: /' "$work/result.txt"
  grep -E "^$base/zone/1/heat-setpoint " "$work/mqtt.log" | tail -n 1 | sed 's/^/   mqtt: /'
}
((interrupted)) || ((${#mqtt_args[@]} == 0)) || mqtt_examples
# ---- end of the MQTT block

left=$((started + duration - $(date +%s)))
say "Watching the house; the history is recorded once a minute (Ctrl-C to end now)"
while ((!interrupted && left > 0)); do
  ((left % 60 == 0)) && note "-- $left s left; history files: $(ls "$work/history" | tr '\n' ' ')"
  sleep 1 || true
  left=$((left - 1))
done

say "Stopping the gateway (SIGTERM: goodbye heartbeat, exit status 0)"
kill -TERM "$gwpid" 2>/dev/null || true
wait "$gwpid" 2>/dev/null && note "the gateway said goodbye and ended with status 0"

say "History graphs"
if "$build/tools/razizeded-ive-graph" -t "Demo house" -p hour,day,week,month,year \
  "$work/history" "$work/graphs"; then
  note "$(ls "$work/graphs" | grep -c png) pictures and an index: $work/graphs/index.html"
  note "(each from the first reading on; periods without readings yet are left out, the page names them)"
else
  note "the graphs could not be drawn; the history files are in $work/history"
fi
stop_all
trap - EXIT
say "Done. Everything it started has stopped. What it left in $work:"
note "xpl.log (the xPL traffic), bus.log (the thermostat bus), gateway.log (the daemon's traces),"
note "gateway/razizeded-ive.xml (its configuration), history/*.rrd and graphs/index.html"
((${#mqtt_args[@]} == 0)) || note "mqtt.log (every MQTT message), mqtt.conf (the daemon's MQTT settings)"
