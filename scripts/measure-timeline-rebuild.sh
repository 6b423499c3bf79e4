#!/usr/bin/env bash
# What the files in a timeline folder cost a start, in the Release build,
# through libondrix.so with the default policy (timelines on, the database
# in memory, so every ondrixStart rebuilds the table from the event files;
# the watchdog on): beside 100 notes of the host, nothing more, a sparse
# ".json" file of 2 GiB, one of 900 MB (within what an event's metadata may
# take), a ".wav" whose "json" chunk declares 1 GiB,
# 100,000 damaged event files, and a legitimate note of 8 MB. One JSON line
# per case (bench/TimelineRebuildMeasure.cpp): the start's time, its peak
# resident memory above what the process held before, the lines the rebuild
# wrote and their bytes, and the rows rebuilt. ONDRIX_RELEASE_BUILD names
# the build folder (default build/release, configured with
# -DONDRIX_BUILD_BENCH=ON).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ONDRIX_RELEASE_BUILD:-$root/build/release}
cmake --build "$build" -j2 --target timeline_rebuild_measure >/dev/null
measure=$build/bench/timeline_rebuild_measure
for run in normal sparseJson sparseJsonWithinBound hugeChunkWav broken largestNote; do
    "$measure" $run
done
