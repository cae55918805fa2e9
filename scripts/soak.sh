#!/usr/bin/env bash
# The long run of the daemon under load, kept out of the test command, and
# its memcheck run. A simulated house of 64 thermostats (temperature
# thermostats with and without remote sensors, humidity controls, in many
# modes) serves the bus on 127.0.0.1; the daemon, loaded from it over TCP,
# then gets a burst of 200 xPL datagrams every two seconds (queries, a few
# commands and screen texts, messages for others, malformed datagrams;
# bench/xpl_burst) while the house changes by itself.
#
#   scripts/soak.sh [--duration SECONDS] [--thermostats N] [--speed FACTOR]
#   scripts/soak.sh --valgrind [--duration SECONDS] ...
#
# Soak (default 600 s of bursts after the load): resident memory and open
# descriptors of the daemon are sampled every 5 s; after a warm-up (the
# first 120 s) the memory may grow by less than 1 % and the descriptors not
# at all. Every query must be answered, the bus never written too fast, and
# SIGTERM must end the daemon with its goodbye heartbeat and status 0.
# With --valgrind (default 180 s of smaller bursts) the daemon runs under
# valgrind's memcheck instead; its summary must show no leak and no error.
# Builds its own optimized build without sanitizers (build-soak/) and runs
# inside a private network namespace. Figures go to standard output and to
# build-soak/soak-figures.txt (memcheck-figures.txt with --valgrind).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"
build=$top/build-soak
duration=
thermostats=64
speed=2
valgrind=0
inside=0
usage() {
  echo "usage: scripts/soak.sh [--valgrind] [--duration SECONDS] [--thermostats N] [--speed FACTOR]" >&2
  exit 2
}
while (($#)); do
  case $1 in
    --duration) duration=${2:-}; shift 2 || usage ;;
    --thermostats) thermostats=${2:-}; shift 2 || usage ;;
    --speed) speed=${2:-}; shift 2 || usage ;;
    --valgrind) valgrind=1; shift ;;
    --inside) inside=1; shift ;;
    -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) usage ;;
  esac
done
duration=${duration:-$((valgrind ? 180 : 600))}
[[ $duration =~ ^[0-9]+$ ]] && ((duration >= 30)) ||
  { echo "soak: --duration wants 30 seconds or more" >&2; exit 2; }
[[ $thermostats =~ ^[0-9]+$ ]] && ((thermostats >= 1 && thermostats <= 64)) || usage
[[ $speed =~ ^[0-9]+([.][0-9]+)?$ ]] || usage
figures=$build/$( ((valgrind)) && echo memcheck || echo soak)-figures.txt

if ((!inside)); then
  "$top/scripts/setup.sh" --deps-only
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAZ_SANITIZE=OFF -DRAZ_TESTS=OFF \
    -DRAZ_BENCH=ON >/dev/null
  cmake --build "$build" -j 8 --target razizeded-ive xpl-hub xpl-send xpl-logger thermostat-sim xpl_burst
  args=(--inside --duration "$duration" --thermostats "$thermostats" --speed "$speed")
  ((valgrind)) && args+=(--valgrind)
  exec "$top/scripts/netns-run" "$0" "${args[@]}"
fi

work=$(mktemp -d /tmp/raz-soak.XXXXXX)
mkdir -p "$work/gateway"
pids=()
gwpid=
failed=0

stop_all() {
  [[ -z $gwpid ]] || kill -KILL "$gwpid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if ((failed)); then echo "soak: what the run left is in $work" >&2; else rm -rf "$work"; fi
}
trap stop_all EXIT
trap 'failed=1; exit 130' INT TERM

say() { echo "$*" | tee -a "$figures"; }
fail() { failed=1; say "FAILED: $*"; }

# The house: $1 thermostats; every eighth pair humidity controls, a third of
# the thermostats with a remote temperature and humidity sensor, a seventh
# with two modules; modes, fans and readings spread so they cycle apart.
house() {
  local a tmodes=(heat cool auto off heat auto) hmodes=(humid dehum auto off)
  for ((a = 1; a <= $1; a++)); do
    echo "thermostat $a"
    if ((a % 8 == 0 || a % 8 == 5)); then
      local m=${hmodes[a % 4]}
      echo "  type = humid"
      echo "  mode = $m"
      echo "  humidity = $((38 + a % 16)).$((a * 7 % 10))"
      echo "  humidify = 40"
      echo "  dehumidify = 52"
      echo "  outdoor-humidity = $([[ $m == humid ]] && echo 25 || echo 70)"
      continue
    fi
    local m=${tmodes[a % 6]}
    echo "  type = temp"
    echo "  mode = $m"
    echo "  temperature = $((65 + a % 5)).$((a * 3 % 10))"
    echo "  heat = 68"
    echo "  cool = 74"
    echo "  fan = $( ((a % 7 == 0)) && echo on || echo auto)"
    echo "  outdoor = $([[ $m == cool ]] && echo 90 || echo 40)"
    if ((a % 7 == 1)); then
      echo "  module1 = RT:66,none"
      echo "  module2 = CT:64,CH:40"
    elif ((a % 3 == 0)); then
      echo "  module1 = RT:$((65 + a % 5)),RH:44"
    fi
  done
}

# One command on the simulator's control channel; its answer up to "ok".
sim_control() {
  local reply
  exec 4<>"/dev/tcp/127.0.0.1/$control"
  printf '%s\n' "$1" >&4
  while read -r -t 5 reply <&4; do
    [[ $reply == ok ]] && break
    echo "$reply"
  done
  exec 4>&-
}

# Resident memory (kB) and open descriptors of the daemon.
sample() {
  local rss
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$gwpid/status" 2>/dev/null) || return 1
  [[ -n $rss ]] || return 1
  echo "$rss $(ls "/proc/$gwpid/fd" | wc -l)"
}

{
  echo "# scripts/soak.sh $( ((valgrind)) && echo --valgrind) $(date -u '+%Y-%m-%d %H:%M UTC')," \
    "$(git -C "$top" describe --always --dirty)"
  echo "# $thermostats thermostats at speed $speed, $duration s of bursts, $(nproc) processors"
} >"$figures"

house "$thermostats" >"$work/house.conf"
setsid "$build/tools/xpl-hub/xpl-hub" -d >"$work/hub.log" 2>&1 </dev/null &
pids+=($!)
wait_for "$work/hub.log" 'relaying port' 10 || { fail "the hub did not start"; exit 1; }
# The house stands still while the daemon loads it; it runs once loaded.
setsid "$build/tools/thermostat-sim/thermostat-sim" --tcp 0 --state "$work/house.conf" --speed 0 \
  --control 0 --no-stdin --log "$work/bus.log" >"$work/sim.out" 2>&1 </dev/null &
pids+=($!)
wait_for "$work/sim.out" '^ready' 10 || { fail "the simulator did not start"; exit 1; }
port=$(sed -n 's/^listening tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.out")
control=$(sed -n 's/^control tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.out")

daemon=("$build/gateway/razizeded-ive" -d)
if ((valgrind)); then
  daemon=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --num-callers=30
    "--log-file=$work/valgrind.log" "${daemon[@]}")
fi
(cd "$work/gateway" && exec setsid "${daemon[@]}" >"$work/gateway.log" 2>&1 </dev/null) &
gwpid=$!
id=$("$build/tools/xpl-send" -w 60 -n 1 -from 'vellomo-calidrom.*' hbeat.request command=request |
  awk '{print $4; exit}')
[[ -n $id ]] || { fail "no heartbeat from the daemon"; exit 1; }

gw=vellomo-calidrom.soak
loadstart=$SECONDS
"$build/tools/xpl-send" -w 1800 -n 1 -type trig -from "$gw" -schema hvac.gateway -t "$id" \
  config.response newconf=soak type=net-address net-address=127.0.0.1 "net-port=$port" \
  rrd=false >"$work/ready.txt" || { fail "the load did not end (no hvac.gateway)"; exit 1; }
say "load: $thermostats thermostats ready in $((SECONDS - loadstart)) s ($(awk '{print $NF}' "$work/ready.txt"))"
sim_control "speed $speed" >/dev/null

if ((valgrind)); then
  burst=(--size 50 --pace-us 2000 --commands-every 5 --osd-every 10 --osd-delay 5)
  warmup=0
else
  burst=(--size 200 --pace-us 500 --commands-every 5 --osd-every 10 --osd-delay 8)
  warmup=$((duration >= 360 ? 120 : duration / 3))
fi
"$build/bench/xpl_burst" --gateway "$gw" --seconds "$duration" --zones "$thermostats" "${burst[@]}" \
  >"$work/burst.txt" 2>&1 &
burstpid=$!
pids+=($burstpid)
started=$SECONDS
: >"$work/samples.txt"
while kill -0 "$burstpid" 2>/dev/null; do
  if figures_now=$(sample); then
    echo "$((SECONDS - started)) $figures_now" >>"$work/samples.txt"
  else
    fail "the daemon is gone $((SECONDS - started)) s into the bursts"
    break
  fi
  sleep 5
done
wait "$burstpid" || { fail "$(cat "$work/burst.txt")"; exit 1; }

# The answers, the bus and the shutdown.
value() { sed -n "s/^$1=//p" "$work/burst.txt"; }
queries=$(value queries)
answers=$(value answers)
say "xPL: $(value bursts) bursts, $(value sent) datagrams ($queries queries to answer, $(value invalid-queries) to refuse," \
  "$(value commands) commands of which $(value bus-commands) for the bus, $(value texts) screen texts," \
  "$(value foreign) for others, $(value malformed) malformed)"
say "answers: $answers of $queries queries, $(value stray-answers) unasked; $(value reports) zone reports," \
  "$(value osd-confirms) osd.confirm, $(value heartbeats) heartbeats; longest write queue $(value longest-queue)"
grep '^answers-' "$work/burst.txt" | tr '\n' ' ' | sed 's/^/  by request: /;s/ $/\n/' | tee -a "$figures"
say "gateway's own count at the end:" \
  "$(sed -n 's/^health-//p' "$work/burst.txt" | grep -v '^uptime=' | tr '\n' ' ')"
[[ -n $queries && $answers == "$queries" && $(value stray-answers) == 0 ]] ||
  { ((valgrind)) && say "(under valgrind some answers may be late or lost)" || fail "not every query was answered"; }
pacing=$(sim_control pacing)
say "bus: $pacing"
[[ $pacing == *" fast=0 "* ]] || fail "lines written less than a quiet second apart"

if ((!valgrind)); then
  read -r _ rss0 fd0 < <(awk -v w="$warmup" '$1 >= w' "$work/samples.txt" | head -n 1)
  read -r _ rss1 fd1 < <(tail -n 1 "$work/samples.txt")
  rssmax=$(awk -v w="$warmup" '$1 >= w && $2 > m {m = $2} END {print m}' "$work/samples.txt")
  count=$(awk -v w="$warmup" '$1 >= w' "$work/samples.txt" | wc -l)
  growth=$(awk -v a="$rss0" -v b="$rss1" 'BEGIN {printf "%.2f", (b - a) * 100 / a}')
  say "memory: VmRSS after the ${warmup} s warm-up first $rss0 kB, last $rss1 kB, max $rssmax kB," \
    "growth $growth % ($count samples)"
  say "descriptors: first $fd0, last $fd1"
  awk -v g="$growth" 'BEGIN {exit !(g < 1)}' || fail "resident memory grew by $growth %"
  ((fd1 == fd0)) || fail "open descriptors went from $fd0 to $fd1"
  cp "$work/samples.txt" "$build/soak-samples.txt"
fi

# SIGTERM: the goodbye heartbeat and status 0.
setsid "$build/tools/xpl-logger" >"$work/end.log" 2>&1 </dev/null &
pids+=($!)
wait_for "$work/end.log" '^ready' 10 || fail "the xPL logger did not start"
kill -TERM "$gwpid"
status=timeout
for ((i = 0; i < ($valgrind ? 1200 : 100); i++)); do
  kill -0 "$gwpid" 2>/dev/null || { wait "$gwpid" && status=0 || status=$?; break; }
  sleep 0.1
done
gwpid_done=$gwpid
[[ $status == timeout ]] || gwpid=
wait_for "$work/end.log" "$gw .*hbeat.end" 5 && goodbye=yes || goodbye=no
say "shutdown: SIGTERM, goodbye heartbeat $goodbye, exit status $status (pid $gwpid_done)"
[[ $status == 0 && $goodbye == yes ]] || fail "the daemon did not end as it should"

if ((valgrind)); then
  cp "$work/valgrind.log" "$build/memcheck-valgrind.log"
  definite=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$work/valgrind.log")
  indirect=$(sed -n 's/.*indirectly lost: \([0-9,]*\) bytes.*/\1/p' "$work/valgrind.log")
  grep -q 'All heap blocks were freed' "$work/valgrind.log" && definite=0 indirect=0
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$work/valgrind.log")
  summary='in use at exit|definitely lost|indirectly lost|possibly lost|still reachable|ERROR SUMMARY|All heap'
  say "memcheck: $(grep -E "$summary" "$work/valgrind.log" | sed 's/^==[0-9]*== *//' | tr '\n' ';' | sed 's/;$//')"
  [[ $definite == 0 && $indirect == 0 && $errors == 0 ]] ||
    fail "memcheck found leaks or errors (see $build/memcheck-valgrind.log)"
  ((failed)) || say "memcheck: no leak and no invalid access"
fi
((failed)) && say "result: FAILED" || say "result: passed"
echo "figures in $figures"
exit $failed
