#!/usr/bin/env bash
# Fuzzes one or every fuzz target with libFuzzer (clang, ASan+UBSan):
#   scripts/fuzz.sh <target|all> <seconds per target> [libFuzzer options...]
#   scripts/fuzz.sh list
# Targets are the folders of fuzz/corpus/ (see fuzz/README.md). The layers are
# built with clang into build/fuzz. Each target starts from its committed
# seeds (fuzz/corpus/<target>, never written) and keeps what it finds in
# build/fuzz/corpus/<target>; a crash, leak, time-out or failed invariant is
# saved under build/fuzz/artifacts/<target>/ and fails the run.
#
# Environment: FUZZ_WORKERS (default 1) runs that many fuzzing processes per
# target (libFuzzer's -fork); JOBS the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 <target|all> <seconds per target> [libFuzzer options...]" >&2
  echo "       $0 list" >&2
  exit 2
}

targets_all() {
  find fuzz/corpus -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort
}

[ $# -ge 1 ] || usage
if [ "$1" = list ]; then
  targets_all
  exit 0
fi
[ $# -ge 2 ] || usage
selection=$1
seconds=$2
shift 2
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

if [ "$selection" = all ]; then
  mapfile -t targets < <(targets_all)
elif [ -d "fuzz/corpus/$selection" ]; then
  targets=("$selection")
else
  echo "$0: no target '$selection'; targets: $(targets_all | tr '\n' ' ')" >&2
  exit 2
fi

# clang and its sanitizer and libFuzzer runtimes, beside what the build needs.
scripts/install-deps.sh clang-14 libclang-rt-14-dev

JOBS=${JOBS:-$(nproc)}
WORKERS=${FUZZ_WORKERS:-1}
# The compiler cache is shared with test.sh and run.sh (see there).
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ondrix-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
BUILD=build/fuzz
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
      -DONDRIX_SANITIZE=fuzzer -DONDRIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]/#/fuzz_}"

# Leaks are failures; a sanitizer report stops the target.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

fork=()
if [ "$WORKERS" -gt 1 ]; then
  fork=(-fork="$WORKERS" -ignore_crashes=0)
fi

failed=0
summary=()
for target in "${targets[@]}"; do
  work="$BUILD/corpus/$target"
  artifacts="$BUILD/artifacts/$target/"
  log="$BUILD/logs/$target.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  echo "== fuzzing $target for ${seconds}s"
  status=passed
  if ! "$BUILD/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$artifacts" "${fork[@]}" "$@" \
       "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    status="FAILED (see $log and $artifacts)"
    failed=1
  fi
  # Executions: the final statistics of a single process, or the last
  # progress line of a forked run.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ -z "$runs" ]; then
    runs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  fi
  summary+=("$(printf '%-20s %14s  %s' "$target" "${runs:-?}" "$status")")
  tail -n 3 "$log"
done

echo
printf '%-20s %14s  %s\n' target executions result
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "Reproduce with $BUILD/fuzz/fuzz_<target> <artifact>; see fuzz/README.md" >&2
fi
exit "$failed"
