#!/usr/bin/env bash
# What a host's large notes cost the timeline database, in the Release
# build, through libondrix.so with the default policy (timelines on, the
# database in memory, the watchdog on): 1,364 notes of 2,000,000 bytes at
# the default bound (1024 MB), the same at the largest "maxMemMb" a
# database in memory takes (2147) and past it (4096, held to 2147), and
# 30,000 small notes in a 10 MB bound followed by one of 8 MB, which makes
# room by grooming thousands. One JSON line every 100 notes and a summary
# per run (bench/TimelineStoreMeasure.cpp): resident memory now and at its
# peak, end-report times, notes reported stored, failed and groomed, the
# rows a raw query finds, and "silentlyLost": notes reported stored that
# are neither stored nor groomed. ONDRIX_RELEASE_BUILD names the build
# folder (default build/release, configured with -DONDRIX_BUILD_BENCH=ON).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ONDRIX_RELEASE_BUILD:-$root/build/release}
cmake --build "$build" -j2 --target timeline_store_measure >/dev/null
measure=$build/bench/timeline_store_measure
for run in "1364 2000000" "1364 2000000 2147" "1364 2000000 4096" "30000 400 10 memory 8000000"; do
    echo "# timeline_store_measure $run"
    # shellcheck disable=SC2086
    "$measure" $run
done
