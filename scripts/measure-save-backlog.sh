#!/usr/bin/env bash
# What talk spurts from outside cost while their saves wait for a disk that
# does not keep up, in the Release build, with the timeline parts put
# together as the engine does (the default policy: a recording budget of
# "maxMemMb" 1024, signed events, the database in memory): 64 busy groups'
# spurts of 2 s ending at 64 a second while every fsync takes 20 ms more,
# with a host note every 200 ms, and 60 s spurts at 10 a second while every
# fsync takes 200 ms more (no notes: on such a disk each note's own file
# write takes the engine's thread 400 ms). One JSON line a second and a
# summary of the peaks per run (bench/SaveBacklogMeasure.cpp): events
# waiting and the audio they hold, the budget in use, resident memory and
# its growth, spurts that gave way and those reported failed or stored, and
# the notes' longest time to their end report. ONDRIX_RELEASE_BUILD names
# the build folder (default build/release, configured with
# -DONDRIX_BUILD_BENCH=ON).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ONDRIX_RELEASE_BUILD:-$root/build/release}
cmake --build "$build" -j2 --target save_backlog_measure >/dev/null
measure=$build/bench/save_backlog_measure
for run in "64 2000 64 20 30" "64 60000 10 200 45 0 0"; do
    echo "# save_backlog_measure $run"
    # shellcheck disable=SC2086
    "$measure" $run
done
