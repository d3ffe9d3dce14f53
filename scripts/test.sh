#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a normal build,
# once with AddressSanitizer and UndefinedBehaviorSanitizer.
# Options: --no-install  skip the package step
#          --no-asan     skip the sanitizer build
#          --no-fuzz     skip the 60-second libFuzzer run of the record readers
#          --no-ui       skip building and testing the web UI (also its real-dispatcher flows)
#          -R REGEX      run only the tests matching REGEX
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
install=1 asan=1 fuzz=1 ui=1 filter=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-install) install=0 ;;
    --no-asan) asan=0 ;;
    --no-fuzz) fuzz=0 ;;
    --no-ui) ui=0 ;;
    -R) filter=(-R "$2"); shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $install -eq 1 ] && "$root/scripts/install-deps.sh"
jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so clones in other folders share the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DVAULT_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "${filter[@]}"
}

# The web UI first: the app embeds its build.
[ $ui -eq 1 ] && "$root/scripts/build-ui.sh" --test
# The browser flows against the real dispatcher go with the web UI's tests.
real_flows=$([ $ui -eq 1 ] && echo ON || echo OFF)
run_suite "$root/build" -DVAULT_UI_REAL_FLOWS=$real_flows
if [ $fuzz -eq 1 ]; then
  cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DVAULT_FUZZ=ON -DVAULT_BUILD_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  cmake --build "$root/build-fuzz" -j "$jobs" --target records_fuzz
  mkdir -p "$root/build-fuzz/corpus"
  "$root/build-fuzz/src/records_fuzz" -max_total_time=60 -print_final_stats=1 "$root/build-fuzz/corpus"
fi
# The sanitizer suite runs last, so its summary closes the output.
if [ $asan -eq 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$root/build-asan" -DVAULT_SANITIZE=ON -DVAULT_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
fi
