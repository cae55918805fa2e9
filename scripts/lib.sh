# Shell helpers shared by the project's scripts; sourced, never run.

# wait_for FILE PATTERN [SECONDS]: waits up to SECONDS (10 by default) for a
# line matching PATTERN in FILE. When it gives up it says so on standard
# error under the name in $wait_for_name (nothing when that is empty) and
# returns 1.
wait_for() {
  local limit=$((${3:-10} * 10)) i
  for ((i = 0; i < limit; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  [[ -z ${wait_for_name:-} ]] || echo "$wait_for_name: gave up waiting for '$2' in $1" >&2
  return 1
}
