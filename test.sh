#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   1. the whole suite in an ASan+UBSan build (build/asan), with every program
#      ./run.sh builds: the tools, the example hosts and the benchmarks, each
#      benchmark program run once briefly as a test (label bench),
#   2. the threaded tests in a TSan build (build/tsan),
#   3. the configuration ./run.sh builds (Release, benchmarks on, tests off)
#      generated and its build plan checked, without compiling it again.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}

# Percent of this run's processors that other work kept busy over a second.
othersBusy() {
  local cpus=() part
  for part in $(sed -n 's/^Cpus_allowed_list:\s*//p' /proc/self/status | tr ',' ' '); do
    if [[ $part == *-* ]]; then cpus+=($(seq "${part%-*}" "${part#*-}")); else cpus+=("$part"); fi
  done
  local pattern
  pattern="^cpu($(IFS='|'; echo "${cpus[*]}")) "
  sample() { { grep -E "$pattern" /proc/stat || true; } | awk '{ idle += $5 + $6; for (i = 2; i <= NF; i++) all += $i } END { print idle + 0, all + 0 }'; }
  local before after idle0 all0 idle1 all1
  before=$(sample); sleep 1; after=$(sample)
  read -r idle0 all0 <<<"$before"
  read -r idle1 all1 <<<"$after"
  echo $((all1 > all0 ? 100 - 100 * (idle1 - idle0) / (all1 - all0) : 0))
}

# One compile per processor. On processors that other work keeps busy the
# build runs two more, so the scheduler still gives it most of their time;
# on idle ones the extra compiles only evict each other's caches (an
# ASan+UBSan build is a quarter slower at -j4 than at -j2 on two quiet cores).
# Memory caps it: the largest ASan+UBSan units take about 1.1 GB each.
buildJobs() {
  if [ -n "${BUILD_JOBS:-}" ]; then echo "$BUILD_JOBS"; return; fi
  local jobs=$JOBS memoryJobs
  if (($(othersBusy) > 50)); then jobs=$((JOBS + 2)); fi
  memoryJobs=$(awk '/^MemAvailable:/ { print int($2 / (1536 * 1024)) }' /proc/meminfo)
  echo $((jobs < memoryJobs ? jobs : memoryJobs > 1 ? memoryJobs : 1))
}

# Most tests spend much of their time waiting on peers, sockets and timers,
# so CTest runs two per processor. Not more: the media tests run audio at
# real-time pace, and on two cores shared with other work three per
# processor leaves them too little of a core.
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}
# The compiler cache lives in the user's cache folder, so a fresh clone (or a
# CI run that keeps that folder) starts warm. Paths are hashed relative to the
# checkout, so every clone and build folder shares the same entries.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ondrix-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Line tables (-g1) are all the sanitizer reports need, and the builds are a
# fifth faster than with full debug information.
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "$@" >/dev/null
}

echo "== ./run.sh's configuration (Release, benchmarks, no tests): generated"
cmake -S . -B build/run-config -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DONDRIX_BUILD_TESTS=OFF -DONDRIX_BUILD_BENCH=ON >/dev/null
ninja -C build/run-config -n >/dev/null

echo "== ASan+UBSan build"
configure build/asan -DONDRIX_SANITIZE=address -DONDRIX_BUILD_BENCH=ON
jobs=$(buildJobs)
echo "(building with $jobs compiles)"
cmake --build build/asan -j "$jobs"
echo "== ASan+UBSan tests"
ctest --test-dir build/asan --output-on-failure -j "$TEST_JOBS"

echo "== TSan build (threaded tests)"
configure build/tsan -DONDRIX_SANITIZE=thread -DONDRIX_THREADED_TESTS_ONLY=ON
jobs=$(buildJobs)
echo "(building with $jobs compiles)"
cmake --build build/tsan -j "$jobs" --target ondrix_tests
echo "== TSan tests"
ctest --test-dir build/tsan --output-on-failure -j "$TEST_JOBS"

echo "== all tests passed"
