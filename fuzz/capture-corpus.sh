#!/usr/bin/env bash
# Records the seed corpora of the fuzz targets from real traffic: the demo's
# house (hub, xPL logger in raw form, thermostat simulator, the daemon with
# traces), configured and loaded as scripts/demo.sh does, then taken through
# a round of commands, queries, displays and configurations. Inside a private
# network namespace of its own; nothing it sends leaves the machine.
#
#   fuzz/capture-corpus.sh [OUTDIR]    (default: fuzz/corpus)
#
# Writes OUTDIR/datagram/ (every datagram the logger heard, one a file),
# OUTDIR/thermostat/ (the bytes the daemon read from the link, in the chunks
# it read them, in the thermostat target's input form, see fuzz/README.md)
# and OUTDIR/config/ (the configuration files the daemon saved). File names
# are the SHA-1 of the content, as libFuzzer names its own finds. Needs the
# build of scripts/setup.sh (or RAZ_BUILD).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"
wait_for_name=capture
build=${RAZ_BUILD:-$top/build}
out=${1:-$top/fuzz/corpus}
[[ $out = /* ]] || out=$PWD/$out
if [[ "${RAZ_CAPTURE_INSIDE:-}" != 1 ]]; then
  exec env RAZ_CAPTURE_INSIDE=1 "$top/scripts/netns-run" "$0" "$out"
fi
for prog in gateway/razizeded-ive tools/xpl-hub/xpl-hub tools/xpl-logger tools/xpl-send \
            tools/thermostat-sim/thermostat-sim; do
  [[ -x "$build/$prog" ]] || { echo "capture: $build/$prog is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/razizeded-ive-capture.XXXXXX)
mkdir -p "$work/gateway" "$work/history" "$work/configs"
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT

start() {  # OUTFILE PROGRAM [ARG...]
  local log=$1
  shift
  "$@" >"$log" 2>&1 </dev/null &
  pids+=($!)
}
send() { "$build/tools/xpl-send" "$@" >/dev/null || true; }
control() { printf '%s\n' "$@" >&5; sleep 0.3; }
keep_config() {  # NAME: the file the daemon saved last
  wait_for "$work/gateway/razizeded-ive.xml" 'newconf' 10
  sleep 1
  cp "$work/gateway/razizeded-ive.xml" "$work/configs/$1"
}

# The demo's own house, taken from the demo script.
sed -n "/^cat >\"\$work\/house.conf\" <<'EOF'$/,/^EOF$/p" "$top/scripts/demo.sh" |
  sed '1d;$d' >"$work/house.conf"
[[ -s "$work/house.conf" ]] || { echo "capture: no house in scripts/demo.sh" >&2; exit 1; }

start "$work/hub.log" "$build/tools/xpl-hub/xpl-hub" -d
wait_for "$work/hub.log" 'relaying port'
start "$work/raw.log" "$build/tools/xpl-logger" -raw
wait_for "$work/raw.log" '^ready'
start "$work/sim.out" "$build/tools/thermostat-sim/thermostat-sim" --tcp 0 \
  --state "$work/house.conf" --speed 20 --control 0 --no-stdin --log "$work/bus.log"
wait_for "$work/sim.out" '^ready'
port=$(sed -n 's/^listening tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.out")
cport=$(sed -n 's/^control tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.out")
(cd "$work/gateway" && exec "$build/gateway/razizeded-ive" -d >"$work/gateway.log" 2>&1 </dev/null) &
gwpid=$!
pids+=($gwpid)

id=$("$build/tools/xpl-send" -w 10 -n 1 -from 'vellomo-calidrom.*' hbeat.request command=request |
  awk '{print $4; exit}')
[[ -n $id ]] || { echo "capture: the daemon did not answer" >&2; exit 1; }
send -w 2 -n 1 -t "$id" config.list command=request
send -w 2 -n 1 -t "$id" config.current command=request
send -t "$id" config.response newconf=demo type=net-address net-address=127.0.0.1 \
  "net-port=$port" rrd=true "rrddir=$work/history"
keep_config demo
gw=vellomo-calidrom.demo
wait_for "$work/raw.log" 'hvac.gateway' 150
exec 5<>"/dev/tcp/127.0.0.1/$cport"

# Commands, each kind once, some asking to be confirmed.
send -t "$gw" hvac.basic command=setpoint zone=1 setpoint=heat temperature=70
send -t "$gw" hvac.basic command=setpoint zone=2 setpoint=cool temperature=75 confirm=yes
send -t "$gw" hvac.basic command=setpoint zone=3 setpoint=dehum humidity=48
send -t "$gw" hvac.basic command=setpoint zone=3 setpoint=humid humidity=32 confirm=yes
send -t "$gw" hvac.basic command=hvac-mode zone=2 mode=cool confirm=yes
send -t "$gw" hvac.basic command=fan-mode zone=1 mode=on
send -t "$gw" hvac.basic command=reset-runtime zone=1 state=heat
send -t "$gw" hvac.basic command=reset-fantime zone=2 state=on
sleep 12

# Queries, each kind once.
for q in "request=gateinfo" "request=zonelist" "request=zoneinfo zone=1" "request=zone zone=1" \
  "request=zone zone=3" "request=setpoint zone=1 setpoint=heat" \
  "request=runtime zone=1 state=heat" "request=fantime zone=2 state=off" "request=health" \
  "request=health zone=2"; do
  # shellcheck disable=SC2086
  send -w 3 -n 1 -type stat -schema 'hvac.*' -t "$gw" hvac.request $q
done

# Texts on the screens: one for all, one for zone 2, a clear, a clear with text.
send -t "$gw" osd.basic command=write "text=Dinner at seven" delay=3
send -t "$gw" osd.basic command=write zone=2 "text=Window open in the bedroom" delay=20
send -t "$gw" osd.basic command=clear
send -t "$gw" osd.basic command=clear zone=1 "text=Filter change due" delay=2
sleep 8

# The thermostat side: one loses its set-up and says so (the gateway sets
# it up again), a line longer than the reader's buffer, a line feed inside
# a line.
control "lose-setup 2" "raw SN2 C8=OFF\\r"
sleep 45
control "raw SN1 T=66\\nSN2 T=65\\r" "rawn 30 SN1 LONGLINE" "raw \\r"
sleep 2

# Configuration with groups and filters, a message to the group, then back.
send -t "$gw" config.response newconf=demo interval=1 group=xpl-group.upstairs \
  group=xpl-group.heating "filter=xpl-cmnd.*.*.*.hvac.*" "filter=xpl-cmnd.*.*.*.osd.basic" \
  "filter=xpl-cmnd.*.*.*.config.*" type=net-address net-address=127.0.0.1 "net-port=$port" \
  rrd=false
keep_config grouped
wait_for "$work/raw.log" 'event=changed' 150
send -t xpl-group.upstairs hvac.request request=zonelist
send -w 3 -n 1 -t "$gw" config.current command=request
send -t "$gw" config.response newconf=house interval=5 filter= group= type=device \
  device=/dev/ttyRAZ0 rrd=false
keep_config device
send -w 3 -n 1 -t vellomo-calidrom.house config.current command=request
kill -TERM "$gwpid"
sleep 1

# Datagrams: the logger shows each followed by an empty line.
mkdir -p "$out/datagram" "$out/thermostat" "$out/config"
keep() {  # DIR FILE: under its SHA-1
  local sum
  sum=$(sha1sum "$2" | cut -d' ' -f1)
  mv "$2" "$1/$sum"
}
awk -v dir="$work/dgram" 'BEGIN { RS = ""; system("mkdir -p " dir) }
  { sub(/^ready\n/, ""); if ($0 == "") next; f = sprintf("%s/%05d", dir, NR); printf "%s\n", $0 > f; close(f) }' \
  "$work/raw.log"
# And the commands to the gateway in the order they came, a few to an input
# (see datagram_fuzzer.cpp for the separator line).
n=0
grep -l -x -e 'target=vellomo-calidrom.demo' -e 'target=\*' -e 'target=xpl-group.upstairs' \
  "$work/dgram"/* | xargs grep -l -x 'xpl-cmnd' | while read -r f; do
  seq=$work/sequence.$((n / 6))
  [[ -s $seq ]] && printf '~~~~\n' >>"$seq"
  cat "$f" >>"$seq"
  n=$((n + 1))
done
for f in "$work/dgram"/* "$work"/sequence.*; do keep "$out/datagram" "$f"; done

# Thermostat bytes: the daemon's dump of its buffer before each framing,
# less what was left over from the read before.
mkdir -p "$work/stream"
perl -e '
  my ($dir) = @ARGV; my $left = ""; my @chunks;
  open(my $log, "<", "$dir/../gateway.log") or die;
  while (<$log>) {
    if (/^process: cnt=(\d+) buffer="(.*)"$/) {
      my ($cnt, $text) = ($1, $2);
      $text =~ s/\$ffffff([0-9a-f]{2})|\$([0-9a-f]{2})/chr(hex(defined $1 ? $1 : $2))/ge;
      next unless length($text) == $cnt;
      push @chunks, substr($text, length($left)) if substr($text, 0, length($left)) eq $left;
      $left = $text;
    } elsif (/^process return: (\d+)$/) {
      $left = substr($left, $1);
    } elsif (/^aaread: \d+ bytes without a carriage return discarded$/) {
      $left = "";
    }
  }
  # Inputs of up to 24 chunks: the bytes, then one length byte per chunk
  # from the last chunk back to the first (the target reads lengths from
  # the end of its input).
  my $n = 0;
  while (@chunks) {
    my @group = grep { length($_) > 0 && length($_) <= 255 } splice(@chunks, 0, 24);
    next unless @group;
    open(my $o, ">:raw", sprintf("%s/%05d", $dir, $n++)) or die;
    print $o join("", @group), join("", map { chr(length($_)) } reverse @group);
    close($o);
  }' "$work/stream"
for f in "$work/stream"/*; do keep "$out/thermostat" "$f"; done

for f in "$work/configs"/*; do keep "$out/config" "$f"; done
echo "capture: $(ls "$out/datagram" | wc -l) datagrams, $(ls "$out/thermostat" | wc -l) thermostat inputs, $(ls "$out/config" | wc -l) configuration files in $out"
