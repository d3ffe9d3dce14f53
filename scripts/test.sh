#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a normal build,
# once with AddressSanitizer and UndefinedBehaviorSanitizer. Ends with the time
# each phase took.
# Options: --no-install  skip the package step
#          --no-asan     skip the sanitizer build
#          --no-fuzz     skip the 60-second libFuzzer run of the record readers
#          --no-ui       skip building and testing the web UI (also its real-dispatcher flows)
#          -R REGEX      run only the tests matching REGEX
# JOBS (default: the number of cores) is how many compile and test jobs run at once.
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
# The Node.js that fits the web UI first on PATH, also for the tests that run npm packages.
. "$root/scripts/node-env.sh"
jobs=${JOBS:-$(nproc)}
# The clang of the fuzz and sanitizer builds: the version its package list names.
clang=$(sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p' "$root/scripts/packages.d/records.txt")
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout and no build folder in the hash, so clones in
# other folders share the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# phase NAME COMMAND...: runs the command and notes how long it took; a
# failing command ends the run, its phase named as failed.
phases=()
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  if [ $status -ne 0 ]; then
    phases+=("$(printf '%s FAILED after %d s' "$name" $((SECONDS - start)))")
    exit $status
  fi
  phases+=("$(printf '%-28s %4d s' "$name" $((SECONDS - start)))")
}
summary() {
  echo "== phase times"
  printf '%s\n' "${phases[@]}"
  printf '%-28s %4d s\n' "total" "$SECONDS"
}
trap summary EXIT

configure() { cmake -S "$root" -B "$@" -G Ninja -DVAULT_WERROR=ON >/dev/null; }
build() { cmake --build "$1" -j "$jobs" "${@:2}"; }
run_tests() { ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 600 "${filter[@]}"; }

[ $install -eq 1 ] && phase "packages" "$root/scripts/install-deps.sh"
# The web UI first: the app embeds its build, so the builds below take ui/dist as it is.
ui_flags=()
if [ $ui -eq 1 ]; then
  phase "web UI build and tests" "$root/scripts/build-ui.sh" --test
  ui_flags=(-DVAULT_BUILD_UI=OFF -DVAULT_UI_REAL_FLOWS=ON)
else
  ui_flags=(-DVAULT_UI_REAL_FLOWS=OFF)
fi
# No debug information in the test build: it is a quarter of the compile time.
configure "$root/build" "${ui_flags[@]}" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
phase "build" build "$root/build"
phase "tests" run_tests "$root/build"
symbolizer=/usr/lib/llvm-$clang/bin/llvm-symbolizer
if [ $fuzz -eq 1 ]; then
  configure "$root/build-fuzz" -DVAULT_FUZZ=ON -DVAULT_BUILD_BENCH=OFF -DVAULT_BUILD_UI=OFF \
    -DCMAKE_C_COMPILER=clang-$clang -DCMAKE_CXX_COMPILER=clang++-$clang -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_C_FLAGS_RELEASE=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only"
  phase "fuzz build" build "$root/build-fuzz" --target records_fuzz
  mkdir -p "$root/build-fuzz/corpus"
  ASAN_SYMBOLIZER_PATH=$symbolizer phase "fuzz run" "$root/build-fuzz/src/records_fuzz" -max_total_time=60 -print_final_stats=1 \
    "$root/build-fuzz/corpus"
fi
# The sanitizer suite runs last, so its summary closes the test output. clang
# compiles it in half the time gcc takes, and checks our code for its warnings;
# line tables are all a sanitizer report needs.
if [ $asan -eq 1 ]; then
  configure "$root/build-asan" -DVAULT_SANITIZE=ON -DVAULT_BUILD_BENCH=OFF -DVAULT_BUILD_UI=OFF \
    -DVAULT_UI_REAL_FLOWS=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-$clang -DCMAKE_CXX_COMPILER=clang++-$clang \
    -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only
  phase "sanitizer build" build "$root/build-asan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer \
    phase "sanitizer tests" run_tests "$root/build-asan"
fi
