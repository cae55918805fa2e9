#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh and checks it: the files
# it holds, its conffiles, its dependencies, its maintainer scripts (shell
# syntax, and what they do on install, upgrade, remove and purge) and that
# lintian finds no error and no warning beyond those the user guide's
# packaging notes explain.
# usage: package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
top=$1
work=$2
fail() { echo "package_test: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

"$top/scripts/package.sh" -o "$work" -j 2 >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; fail "scripts/package.sh failed"; }
version=$(sed -n 's/^project(razizeded-ive VERSION \([0-9][0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
deb=$work/razizeded-ive_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb
[[ -f $deb ]] || fail "no $deb"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not $version"

# Files: each that must be there is, and nothing lies outside the places
# Debian gives a package of this kind (no /usr/local, no /var, nothing in
# /etc but the settings files). "files" holds "TYPE PATH" lines.
dpkg-deb -c "$deb" | awk '{print substr($1, 1, 1), $6}' | sed 's| \./| /|; s|/$||' |
  awk '$2 != ""' >"$work/files"
paths=$(awk '{print $2}' "$work/files")
must=(
  /usr/sbin/razizeded-ive /usr/sbin/xpl-hub
  /usr/bin/xpl-send /usr/bin/xpl-logger /usr/bin/thermostat-sim /usr/bin/razizeded-ive-graph
  /usr/share/man/man8/razizeded-ive.8.gz /usr/share/man/man8/xpl-hub.8.gz
  /usr/share/man/man1/xpl-send.1.gz /usr/share/man/man1/xpl-logger.1.gz
  /usr/share/man/man1/thermostat-sim.1.gz /usr/share/man/man1/razizeded-ive-graph.1.gz
  /usr/share/doc/razizeded-ive/user-guide.md /usr/share/doc/razizeded-ive/images/demo-zone1-hour.png
  /usr/share/doc/razizeded-ive/copyright /usr/share/doc/razizeded-ive/changelog.gz
  /lib/systemd/system/razizeded-ive.service /lib/systemd/system/xpl-hub.service
  /usr/lib/sysusers.d/razizeded-ive.conf /usr/lib/tmpfiles.d/razizeded-ive.conf
  /etc/default/razizeded-ive /etc/razizeded-ive/mqtt.conf.example
  /usr/share/doc/razizeded-ive/mqtt.md
)
for f in "${must[@]}"; do
  grep -qx -- "$f" <<<"$paths" || fail "the package lacks $f"
done
stray=$(grep -Ev '^/(usr/(sbin|bin|share|lib/sysusers\.d|lib/tmpfiles\.d)|lib/systemd/system|etc/default|etc/razizeded-ive)(/|$)|^/(usr|usr/lib|lib|lib/systemd|etc)$' \
  <<<"$paths" || true)
[[ -z $stray ]] || fail "files outside their places: $stray"
# The guide is named by the unit and by the gateway's "info-url": not compressed.
grep -q "^Documentation=.* file:/usr/share/doc/razizeded-ive/user-guide.md" \
  <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/systemd/system/razizeded-ive.service) ||
  fail "the unit does not name the installed guide"

# Conffiles: exactly the regular files under /etc, so an admin's edits of
# any of them survive upgrades.
ctrl=$work/control
dpkg-deb -e "$deb" "$ctrl"
diff <(awk '$1 == "-" && $2 ~ /^\/etc\// {print $2}' "$work/files" | sort) <(sort "$ctrl/conffiles") ||
  fail "the conffiles are not the files under /etc"
for f in /etc/default/razizeded-ive /etc/razizeded-ive/mqtt.conf.example; do
  grep -qx "$f" "$ctrl/conffiles" || fail "$f is no conffile"
done

# Dependencies: the shared libraries' packages found by dpkg-shlibdeps, the
# MQTT client library among them; the tools' rrdtool, netbase for /etc/protocols (the xPL socket), what the
# maintainer scripts call; ser2net only recommended.
depends=$(dpkg-deb -f "$deb" Depends)
for want in 'libc6 ' 'libstdc++6 ' 'librrd8 ' 'libmosquitto1 ' 'rrdtool' 'netbase' \
            'systemd | systemd-standalone-sysusers' 'systemd | systemd-standalone-tmpfiles'; do
  [[ ", $depends" == *", $want"* ]] || fail "Depends lacks $want: $depends"
done
[[ $depends != *ser2net* ]] || fail "ser2net must not be required"
[[ $(dpkg-deb -f "$deb" Recommends) == *ser2net* ]] || fail "ser2net is not recommended"

# Maintainer scripts: valid shell, and they do what Debian does for a daemon.
for script in preinst postinst prerm postrm; do
  [[ -f $ctrl/$script ]] || continue
  sh -n "$ctrl/$script" || fail "$script: shell syntax error"
done
want_line() { grep -q -- "$2" "$ctrl/$1" || fail "$1 does not $3"; }
want_line postinst 'systemd-sysusers .*razizeded-ive.conf' "create the system user"
want_line postinst 'systemd-tmpfiles .*--create razizeded-ive.conf' "create the state directory"
want_line postinst "deb-systemd-helper enable 'razizeded-ive.service'" "enable the gateway"
want_line postinst "deb-systemd-helper enable 'xpl-hub.service'" "enable the hub"
want_line postinst "deb-systemd-invoke start 'razizeded-ive.service' 'xpl-hub.service'" "start the services"
want_line preinst '"$1" = upgrade .*' "look for an upgrade"
want_line preinst "deb-systemd-invoke stop 'razizeded-ive.service' 'xpl-hub.service'" "stop before an upgrade"
want_line prerm "deb-systemd-invoke stop 'razizeded-ive.service' 'xpl-hub.service'" "stop on remove"
want_line postrm "deb-systemd-helper purge 'razizeded-ive.service' 'xpl-hub.service'" "forget the units on purge"
# The state directory goes on purge only: run the script's own branch in a
# sandbox root where the path is redirected. The sandbox's path is pasted
# into the script's unquoted words, so it must hold no blank, wherever the
# build tree is.
sandbox=$(mktemp -d /tmp/razizeded-ive-postrm.XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
for action in remove purge; do
  mkdir -p "$sandbox/var/lib/razizeded-ive"
  touch "$sandbox/var/lib/razizeded-ive/razizeded-ive.xml"
  sed "s|/var/lib/razizeded-ive|$sandbox/var/lib/razizeded-ive|g; s|/run/systemd/system|$sandbox/run|g;
       s|/usr/bin/deb-systemd-helper|$sandbox/none|g" "$ctrl/postrm" >"$work/postrm"
  sh "$work/postrm" "$action" || fail "postrm $action failed"
  if [[ $action == remove ]]; then
    [[ -f $sandbox/var/lib/razizeded-ive/razizeded-ive.xml ]] || fail "remove lost the configuration"
  else
    [[ ! -e $sandbox/var/lib/razizeded-ive ]] || fail "purge left the state directory"
  fi
done

# lintian: no error; every warning it gives is one the guide explains.
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt" >&2; fail "lintian reports errors"; }
notes=$(awk '/^## / {inside = ($0 ~ /^## Packaging notes/)} inside' "$top/docs/user-guide.md")
while read -r kind _ tag _; do
  [[ $kind == W: ]] || continue
  [[ $notes == *"$tag"* ]] || fail "lintian warning $tag is not explained in the packaging notes"
done <"$work/lintian.txt"
echo "package_test: ok ($deb)"
