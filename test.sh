#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   1. the whole suite in an ASan+UBSan build (build/asan),
#   2. the threaded tests in a TSan build (build/tsan).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
# The build runs two compiles beyond the processor count, as ninja itself
# would: on a machine shared with other work that keeps the build's share of
# the processors, and covers a compile's waits on the disk. Memory caps it:
# the largest ASan+UBSan units take about 1.1 GB each to compile.
memoryJobs=$(awk '/^MemAvailable:/ { print int($2 / (1536 * 1024)) }' /proc/meminfo)
BUILD_JOBS=${BUILD_JOBS:-$((JOBS + 2 < memoryJobs ? JOBS + 2 : memoryJobs))}
if ((BUILD_JOBS < 1)); then BUILD_JOBS=1; fi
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

echo "== ASan+UBSan build"
configure build/asan -DONDRIX_SANITIZE=address
cmake --build build/asan -j "$BUILD_JOBS"
echo "== ASan+UBSan tests"
ctest --test-dir build/asan --output-on-failure -j "$TEST_JOBS"

echo "== TSan build (threaded tests)"
configure build/tsan -DONDRIX_SANITIZE=thread -DONDRIX_THREADED_TESTS_ONLY=ON
cmake --build build/tsan -j "$BUILD_JOBS" --target ondrix_tests
echo "== TSan tests"
ctest --test-dir build/tsan --output-on-failure -j "$TEST_JOBS"

echo "== all tests passed"
