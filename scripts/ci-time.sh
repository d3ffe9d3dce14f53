#!/usr/bin/env bash
# Times a cold CI run as a small CI machine would do it: a fresh clone of what
# is committed, the compiler cache off, and the whole test command (.ci/run)
# pinned to two cores. Prints the test script's phase times and the total.
# Options: --cores LIST   CPU list for taskset (default 0,1)
#          --keep         keep the clone and its builds (printed at the end)
#          ARGS after --  passed to scripts/test.sh instead of .ci/run's defaults
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=0,1 keep=0 args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift ;;
    --keep) keep=1 ;;
    --) shift; args=("$@"); break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
work=$(mktemp -d "${TMPDIR:-/tmp}/telvar-ci-time.XXXXXX")
[ $keep -eq 1 ] || trap 'rm -rf "$work"' EXIT
git clone -q "$root" "$work/checkout"
log="$work/ci.log"
echo "clone: $work/checkout (HEAD $(git -C "$work/checkout" rev-parse --short HEAD)); cores: $cores; log: $log"
start=$SECONDS
status=0
if [ ${#args[@]} -gt 0 ]; then
  CCACHE_DISABLE=1 taskset -c "$cores" bash "$work/checkout/scripts/test.sh" "${args[@]}" >"$log" 2>&1 || status=$?
else
  CCACHE_DISABLE=1 taskset -c "$cores" bash "$work/checkout/.ci/run" >"$log" 2>&1 || status=$?
fi
sed -n '/^== phase times$/,$p' "$log"
echo "wall clock: $((SECONDS - start)) s ($(( (SECONDS - start) / 60 )) min), exit status $status"
[ $keep -eq 1 ] && echo "kept: $work"
exit $status
