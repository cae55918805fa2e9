#!/usr/bin/env bash
# Installs the build into a staging directory and checks the tree: programs,
# manual pages (each rendering without warnings), documentation, the settings
# file of the service and the systemd units, which must pass systemd-analyze
# verify where it exists.
# usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
sysconf=$(sed -n 's/^RAZ_SYSCONFDIR:INTERNAL=//p' "$build/CMakeCache.txt")
root=$stage$prefix
fail() { echo "install_test: $*" >&2; exit 1; }

for f in sbin/razizeded-ive sbin/xpl-hub bin/xpl-send bin/xpl-logger bin/thermostat-sim \
         bin/razizeded-ive-graph; do
  [[ -x $root/$f ]] || fail "missing program $f"
done
for f in man8/razizeded-ive.8 man8/xpl-hub.8 man1/xpl-send.1 man1/xpl-logger.1 \
         man1/thermostat-sim.1 man1/razizeded-ive-graph.1; do
  page=$root/share/man/$f
  [[ -f $page ]] || fail "missing manual page $f"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
  [[ -z $warnings ]] || fail "$f renders with warnings: $warnings"
done
for f in share/doc/razizeded-ive/README.md share/doc/razizeded-ive/user-guide.md \
         share/doc/razizeded-ive/images/demo-zone1-hour.png share/doc/razizeded-ive/seeing-inside.md \
         share/doc/razizeded-ive/mqtt.md lib/sysusers.d/razizeded-ive.conf lib/tmpfiles.d/razizeded-ive.conf; do
  [[ -f $root/$f ]] || fail "missing $f"
done
# Every picture and page the installed guide links to is installed beside it.
docdir=$root/share/doc/razizeded-ive
while read -r target; do
  [[ -f $docdir/$target ]] || fail "the installed guide links to $target, which is not installed"
done < <(grep -o '](\([^)#:]*\))' "$docdir/user-guide.md" | sed 's/^](//; s/)$//' | sed '/^$/d')
units=$root/lib/systemd/system
for unit in razizeded-ive.service xpl-hub.service; do
  [[ -f $units/$unit ]] || fail "missing unit $unit"
done
# The settings file the unit reads, installed where the unit looks for it;
# sourced as the service's environment, it sets the options variable.
defaults=$(sed -n 's/^EnvironmentFile=-//p' "$units/razizeded-ive.service")
[[ -n $defaults ]] || fail "razizeded-ive.service reads no settings file"
[[ -f $stage$defaults ]] || fail "missing $defaults, which razizeded-ive.service reads"
options=$(env -i sh -c ". '$stage$defaults' && echo \"\${RAZIZEDED_IVE_OPTIONS-unset}\"")
[[ $options != unset ]] || fail "$defaults does not set RAZIZEDED_IVE_OPTIONS"
grep -q "^ExecStart=$prefix/sbin/razizeded-ive -f \$RAZIZEDED_IVE_OPTIONS$" "$units/razizeded-ive.service" ||
  fail "razizeded-ive.service does not start $prefix/sbin/razizeded-ive -f with \$RAZIZEDED_IVE_OPTIONS"
[[ -f $stage$sysconf/razizeded-ive/mqtt.conf.example ]] || fail "missing the MQTT settings example"
grep -q '^Restart=on-failure$' "$units/razizeded-ive.service" || fail "no restart on failure"
grep -q '^StateDirectory=razizeded-ive$' "$units/razizeded-ive.service" || fail "no state directory"
grep -q '^Wants=xpl-hub.service' "$units/razizeded-ive.service" || fail "the gateway does not want the hub"

if command -v systemd-analyze >/dev/null; then
  # Verify copies that name the staged programs, so nothing need be installed.
  check=$stage/verify
  mkdir -p "$check"
  for unit in razizeded-ive.service xpl-hub.service; do
    sed "s|^ExecStart=$prefix/|ExecStart=$root/|" "$units/$unit" >"$check/$unit"
  done
  MANPATH=$root/share/man systemd-analyze verify "$check"/*.service ||
    fail "systemd-analyze verify failed"
fi
echo "install_test: ok ($root)"
