#!/usr/bin/env bash
# Runs one fuzz target of build-fuzz/ (fuzz/build.sh) inside a private network
# namespace (scripts/netns-run), on its seed corpus fuzz/corpus/TARGET/ and
# its dictionary fuzz/TARGET.dict.
#
#   fuzz/run.sh TARGET --replay                 every input of the corpus once
#   fuzz/run.sh TARGET [--seconds N] [--corpus DIR] [-- LIBFUZZER-OPTION...]
#
# TARGET is datagram, thermostat or config. Fuzzing lasts N seconds (30 by
# default). New inputs go to DIR (kept), or to a scratch directory removed at
# the end; the seed corpus is only read. A crash, leak, timeout (10 s an
# input) or sanitizer report ends the run with status 1 and leaves the input
# in build-fuzz/artifacts/TARGET/. The target's own standard error is
# silenced (libFuzzer's and the sanitizers' reports are not): replay a saved
# input by running the binary on the file to see all.
# RAZ_FUZZ_BUILD names another build directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: fuzz/run.sh datagram|thermostat|config [--replay | --seconds N] [--corpus DIR] [-- OPTION...]" >&2
  exit 2
}
(($#)) || usage
target=$1
shift
case $target in
  datagram | thermostat) max_len=4096 ;;
  config) max_len=8192 ;;
  *) usage ;;
esac
replay=0 seconds=30 corpus="" extra=()
while (($#)); do
  case $1 in
    --replay) replay=1; shift ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --corpus) corpus=${2:?}; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) usage ;;
  esac
done
if [[ "${RAZ_FUZZ_INSIDE:-}" != 1 ]]; then
  args=("$target")
  ((replay)) && args+=(--replay) || args+=(--seconds "$seconds")
  [[ -n $corpus ]] && args+=(--corpus "$corpus")
  exec env RAZ_FUZZ_INSIDE=1 "$top/scripts/netns-run" "$0" "${args[@]}" -- "${extra[@]}"
fi

build=${RAZ_FUZZ_BUILD:-$top/build-fuzz}
binary=$build/fuzz/$target-fuzzer
seeds=$top/fuzz/corpus/$target
[[ -x $binary ]] || { echo "fuzz: $binary is missing; run fuzz/build.sh" >&2; exit 1; }
artifacts=$build/artifacts/$target
mkdir -p "$artifacts"
common=(-timeout=10 -close_fd_mask=2 -max_len="$max_len" -artifact_prefix="$artifacts/")

if ((replay)); then
  # Replays are quick: the gateway targets print the library's traces too.
  RAZ_FUZZ_XPLDEBUG=1 exec "$binary" "${common[@]}" -runs=0 "${extra[@]}" "$seeds"
fi
scratch=""
if [[ -z $corpus ]]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-$target.XXXXXX")
  corpus=$scratch
  trap 'rm -rf "$scratch"' EXIT
fi
mkdir -p "$corpus"
"$binary" "${common[@]}" -dict="$top/fuzz/$target.dict" -max_total_time="$seconds" \
  -print_final_stats=1 "${extra[@]}" "$corpus" "$seeds"
