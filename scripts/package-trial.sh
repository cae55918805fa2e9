#!/usr/bin/env bash
# Trial install of the Debian package into a throw-away Debian root made
# with debootstrap: installs it, checks the system user, the state directory
# and the units' enable links the maintainer scripts made, runs the units'
# command lines by hand (hub and gateway, inside a private network
# namespace) and checks that the gateway answers and takes a configuration,
# reinstalls and upgrades it with an edited conffile, removes and purges it,
# and checks what is left. Not part of the test suite: it needs root, the
# Debian mirror and a few minutes.
# usage: package-trial.sh [--deb FILE] [--keep]
#   --deb FILE  the package to try (default: build one with scripts/package.sh)
#   --keep      leave the root in build-trial/ afterwards
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deb=
keep=0
while (($#)); do
  case $1 in
    --deb) deb=$(realpath "$2"); shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: package-trial.sh [--deb FILE] [--keep]" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "package-trial: needs root (debootstrap, chroot)" >&2; exit 1; }

trial=$top/build-trial
mkdir -p "$trial/debs"
root=$(mktemp -d "$trial/root.XXXXXX")
chmod 755 "$root"  # its "/": the gateway's and the hub's users must get through
cleanup() {
  mountpoint -q "$root/proc" && umount "$root/proc"
  if ((keep)); then echo "package-trial: the root stays in $root"; else rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
ok() { printf '   ok: %s\n' "$*"; }
fail() { echo "package-trial: FAILED: $*" >&2; exit 1; }
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
started=$(date +%s)
lap() { echo "   ($(($(date +%s) - started)) s so far)"; }

if [[ -z $deb ]]; then
  say "Building the package"
  deb=$("$top/scripts/package.sh" -o "$top/build-package" | sed -n 's/^package.sh: //p')
fi
[[ -f $deb ]] || fail "no package $deb"
ok "$(basename "$deb"), $(stat -c %s "$deb") bytes"

# The mirror and release of the host's own apt sources.
mirror=$(sed -n 's/^URIs: *\(http[^ ]*\/debian\/*\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

say "A throw-away Debian $suite root from $mirror"
debootstrap --variant=minbase --include=systemd,init-system-helpers --cache-dir="$trial/debs" \
  "$suite" "$root" "$mirror" >"$trial/debootstrap.log" 2>&1 ||
  { tail -n 20 "$trial/debootstrap.log" >&2; fail "debootstrap"; }
ok "root in $root, $(du -sm "$root" | cut -f1) MB"; lap
# systemd-tmpfiles, which makes the state directory, needs /proc.
mount -t proc proc "$root/proc"

say "The package's dependencies, from the mirror"
cp "$deb" "$root/tmp/razizeded-ive.deb"
depends=$(dpkg-deb -f "$deb" Depends)
in_root apt-get update -q >"$trial/apt.log" 2>&1 || fail "apt-get update in the root"
in_root env DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -q --no-install-recommends \
  "$depends" >>"$trial/apt.log" 2>&1 || { tail -n 20 "$trial/apt.log" >&2; fail "dependencies"; }
ok "$depends"; lap

# What the root holds, path, type, owner and mode, except the package
# manager's own records and what changes by itself.
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
    -o -path /var/cache -o -path /var/log -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune \
    -o -printf '%p %y %u:%g %m\n' | sort
}
snapshot >"$trial/before.txt"

say "Install"
in_root dpkg -i /tmp/razizeded-ive.deb >"$trial/dpkg.log" 2>&1 || { cat "$trial/dpkg.log" >&2; fail "dpkg -i"; }
ok "dpkg -i: $(grep -c . "$trial/dpkg.log") lines, no error"
user=$(in_root getent passwd razizeded-ive) || fail "no user razizeded-ive"
[[ $user == razizeded-ive:x:*:*:*:/var/lib/razizeded-ive:/usr/sbin/nologin ]] || fail "user: $user"
[[ $(in_root id -u razizeded-ive) -lt 1000 ]] || fail "razizeded-ive is no system user"
in_root id -nG razizeded-ive | grep -qw dialout || fail "razizeded-ive is not in dialout"
ok "user: $user; groups: $(in_root id -nG razizeded-ive)"
state=$(in_root stat -c '%U:%G %a' /var/lib/razizeded-ive) || fail "no state directory"
[[ $state == "razizeded-ive:razizeded-ive 755" ]] || fail "state directory: $state"
ok "/var/lib/razizeded-ive: $state"
check_links() {
  local unit target
  for unit in razizeded-ive.service xpl-hub.service; do
    target=$(readlink "$root/etc/systemd/system/multi-user.target.wants/$unit") ||
      fail "no enable link for $unit"
    [[ $target == /lib/systemd/system/$unit ]] || fail "$unit is linked to $target"
  done
}
check_links
ok "enable links: multi-user.target.wants/{razizeded-ive,xpl-hub}.service"
conffiles=$(in_root dpkg-query -W -f='${Conffiles}' razizeded-ive | awk 'NF {print $1}' | tr '\n' ' ')
[[ $conffiles == *"/etc/default/razizeded-ive "* ]] || fail "conffiles: $conffiles"
ok "conffiles: $conffiles"; lap

# Runs the hub and the gateway by their units' command lines, inside a
# private network namespace and the root, and checks what the gateway says.
cat >"$root/tmp/live.sh" <<'EOF'
#!/bin/bash
# live.sh fresh|configured: the hub and the gateway as their units run them.
set -euo pipefail
set -f
expect=$1
logs=/tmp/logs-$expect
mkdir -p "$logs"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait || true' EXIT
fail() {
  echo "live: FAILED: $*" >&2; set +f
  for f in "$logs"/*.log; do sed "s|^|   $(basename "$f" .log): |" "$f" >&2; done
  exit 1
}
# The unit's ExecStart words, each "$NAME" replaced by the words of its value.
command_of() {
  local w name
  words=()
  for w in $(sed -n 's/^ExecStart=//p' "/lib/systemd/system/$1"); do
    if [[ $w == \$* ]]; then name=${w#\$}; words+=(${!name-}); else words+=("$w"); fi
  done
}
wait_for() {
  for ((i = 0; i < 100; i++)); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
command_of xpl-hub.service
setpriv --reuid=nobody --regid=nogroup --clear-groups "${words[@]}" >"$logs/hub.log" 2>&1 &
pids+=($!)
wait_for "$logs/hub.log" 'relaying port' || fail "the hub did not start"
set -a; . /etc/default/razizeded-ive; set +a
command_of razizeded-ive.service
echo "   gateway command line: ${words[*]}"
(cd /var/lib/razizeded-ive &&
  exec setpriv --reuid=razizeded-ive --regid=razizeded-ive --init-groups "${words[@]}") \
  >"$logs/gateway.log" 2>&1 &
gw=$!
pids+=($gw)
beat=$(xpl-send -w 10 -n 1 -from 'vellomo-calidrom.*' hbeat.request command=request) ||
  fail "no heartbeat from the gateway"
echo "   heard: $beat"
id=$(awk '{print $4; exit}' <<<"$beat")
if [[ $expect == fresh ]]; then
  [[ $beat == *" config.app "* ]] || fail "a fresh gateway should wait for its configuration"
  xpl-send -t "$id" config.response newconf=trial type=device device=/dev/ttyTRIAL rrd=false
  wait_for /var/lib/razizeded-ive/razizeded-ive.xml 'ttyTRIAL' || fail "no configuration file written"
  echo "   configured: $(stat -c '%n %U:%G' /var/lib/razizeded-ive/razizeded-ive.xml)"
else
  [[ $id == vellomo-calidrom.trial && $beat == *" hbeat.app "* ]] ||
    fail "the configuration did not survive"
  grep -q 'xPL library debugging enabled' "$logs/gateway.log" ||
    fail "the options of /etc/default/razizeded-ive did not reach the gateway"
  echo "   the options from /etc/default/razizeded-ive reached it: $RAZIZEDED_IVE_OPTIONS"
fi
info=$(xpl-send -w 10 -n 1 -type stat -schema hvac.gateinfo -t vellomo-calidrom.trial \
  hvac.request request=gateinfo) || fail "no gateinfo answer"
echo "   answered: ${info#* * }"
url=$(sed -n 's/.* info-url=\([^ ]*\).*/\1/p' <<<"$info")
guide=${url#file://}
[[ $url == file:///* && -f $guide ]] || fail "info-url $url names no installed file"
kill -TERM "$gw"
rc=0
wait "$gw" || rc=$?
[[ $rc -eq 0 ]] || fail "the gateway ended with status $rc after SIGTERM"
echo "   SIGTERM: status 0"
EOF
live() {
  "$top/scripts/netns-run" chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 /bin/bash /tmp/live.sh "$1" || fail "the live run ($1)"
}

say "The units' command lines by hand, in a private network namespace"
live fresh; lap

say "Reinstall over itself with an edited conffile"
sed -i 's/^RAZIZEDED_IVE_OPTIONS=.*/RAZIZEDED_IVE_OPTIONS="-xpldebug"/' "$root/etc/default/razizeded-ive"
edited=$(md5sum <"$root/etc/default/razizeded-ive")
in_root dpkg -i /tmp/razizeded-ive.deb >"$trial/dpkg.log" 2>&1 || { cat "$trial/dpkg.log" >&2; fail "reinstall"; }
[[ $(md5sum <"$root/etc/default/razizeded-ive") == "$edited" ]] || fail "the edit was lost"
ok "the edited /etc/default/razizeded-ive is kept"
check_links
[[ -f $root/var/lib/razizeded-ive/razizeded-ive.xml ]] || fail "the configuration was lost"
ok "configuration and enable links kept"

say "Upgrade to a later version whose conffile changed too"
repack=$trial/repack
rm -rf "$repack"
dpkg-deb -R "$deb" "$repack"
later=$(dpkg-deb -f "$deb" Version)+trial1
sed -i "s/^Version: .*/Version: $later/" "$repack/DEBIAN/control"
echo '# (a line the later version added)' >>"$repack/etc/default/razizeded-ive"
(cd "$repack" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum) \
  >"$repack/DEBIAN/md5sums"
dpkg-deb -b --root-owner-group "$repack" "$root/tmp/razizeded-ive-later.deb" >/dev/null
in_root dpkg -i --force-confold /tmp/razizeded-ive-later.deb >"$trial/dpkg.log" 2>&1 ||
  { cat "$trial/dpkg.log" >&2; fail "upgrade"; }
[[ $(in_root dpkg-query -W -f='${Version}' razizeded-ive) == "$later" ]] || fail "not upgraded"
[[ $(md5sum <"$root/etc/default/razizeded-ive") == "$edited" ]] || fail "the upgrade replaced the edit"
[[ -f $root/etc/default/razizeded-ive.dpkg-dist ]] || fail "the new conffile is not beside it"
ok "upgraded to $later; the edit kept, the package's new version as .dpkg-dist"
check_links
ok "enable links kept"
live configured; lap

say "Remove"
in_root dpkg -r razizeded-ive >"$trial/dpkg.log" 2>&1 || { cat "$trial/dpkg.log" >&2; fail "dpkg -r"; }
for f in /usr/sbin/razizeded-ive /usr/sbin/xpl-hub /usr/bin/xpl-send /lib/systemd/system/razizeded-ive.service; do
  [[ ! -e $root$f ]] || fail "$f still there after remove"
done
[[ -f $root/etc/default/razizeded-ive && -f $root/var/lib/razizeded-ive/razizeded-ive.xml ]] ||
  fail "remove took the configuration"
ok "programs and units gone; /etc/default/razizeded-ive and the gateway's configuration kept"

say "Purge"
in_root dpkg -P razizeded-ive >"$trial/dpkg.log" 2>&1 || { cat "$trial/dpkg.log" >&2; fail "dpkg -P"; }
snapshot >"$trial/after.txt"
left=$(diff "$trial/before.txt" "$trial/after.txt" | grep '^[<>]' || true)
echo "${left:-   nothing differs}" | sed 's/^/   /'
[[ -z $left ]] || fail "the root differs from before the install"
ok "the root's files are as before the install"
user=$(in_root getent passwd razizeded-ive || true)
ok "left, as Debian leaves system users: ${user:-no user}"
lap
echo "package-trial: ok"
