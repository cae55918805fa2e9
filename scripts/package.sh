#!/usr/bin/env bash
# Builds the Debian binary package razizeded-ive_<version>_<arch>.deb with
# dpkg-buildpackage and debhelper, from a clean copy of the source tree (the
# files git knows, as they are now, without any build directory). The
# version is the project's own, from CMakeLists.txt. No tests and no
# benchmarks are built or run.
# usage: package.sh [-o DIR] [-j JOBS]   (DIR defaults to build-package/)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build-package
jobs=$(nproc)
while getopts "o:j:" opt; do
  case $opt in
    o) out=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: package.sh [-o DIR] [-j JOBS]" >&2; exit 2 ;;
  esac
done

version=$(sed -n 's/^project(razizeded-ive VERSION \([0-9][0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[[ -n $version ]] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "$out/tree.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/razizeded-ive-$version

# The clean tree: tracked and new, not ignored, files of the working tree.
copy_tree() {
  mkdir -p "$src"
  if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$top" && git ls-files -z --cached --others --exclude-standard |
      xargs -0 sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' sh |
      tar --null -T - -cf -) | tar -xf - -C "$src"
  else
    (cd "$top" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -xf - -C "$src"
  fi
}

# The package's changelog carries the project's version; its date is the last
# commit's, so the same tree gives the same package.
write_changelog() {
  local when
  when=$(git -C "$top" log -1 --format=%cD 2>/dev/null || date -R)
  local who
  who=$(sed -n 's/^Maintainer: //p' "$src/debian/control")
  cat >"$src/debian/changelog" <<EOF
razizeded-ive ($version) unstable; urgency=medium

  * razizeded-ive $version; what it does and how to run it is in
    /usr/share/doc/razizeded-ive/user-guide.md.

 -- $who  $when
EOF
}

copy_tree
write_changelog
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc --build-profiles=nocheck)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=razizeded-ive_${version}_$arch.deb
mv "$work/$deb" "$out/"
mv "$work"/razizeded-ive-dbgsym_"${version}"_*.*deb "$out/" 2>/dev/null || true
echo "package.sh: $out/$deb"
