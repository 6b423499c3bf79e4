#!/usr/bin/env bash
# What the files in a timeline folder cost a start, in the Release build,
# through libondrix.so with the default policy (timelines on, the database
# in memory, so every ondrixStart rebuilds the table from the event files;
# the watchdog on): beside 100 notes of the host, nothing more, a sparse
# ".json" file of 2 GiB, one of 900 MB (within what an event's metadata may
# take), a ".wav" whose "json" chunk declares 1 GiB,
# 100,000 damaged event files, and legitimate large events: a note of 8 MB,
# a note of one 200 MiB string, a note of 100 MiB of {"x":[0,0,...]}, and a
# spurt's WAVE file whose "json" chunk holds 100 MiB of such an event. One
# JSON line per case (bench/TimelineRebuildMeasure.cpp): the start's time,
# its peak resident memory above what the process held before (and as a
# multiple of the largest event file), the lines the rebuild wrote and
# their bytes, and the rows rebuilt. The large notes' first sessions take a
# few minutes to store them. ONDRIX_RELEASE_BUILD names
# the build folder (default build/release, configured with
# -DONDRIX_BUILD_BENCH=ON).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ONDRIX_RELEASE_BUILD:-$root/build/release}
cmake --build "$build" -j2 --target timeline_rebuild_measure >/dev/null
measure=$build/bench/timeline_rebuild_measure
for run in normal sparseJson sparseJsonWithinBound hugeChunkWav broken largestNote stringNote arrayNote largeChunkWav; do
    "$measure" $run
done
