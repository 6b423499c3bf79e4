#!/usr/bin/env bash
# What the costliest raw timeline statements cost the host, in the Release
# build, with the database in memory and in a file: the peak resident memory
# above what the process held before, of the raw query alone and with
# another group's filtered query behind it (which reads a note of 16 MB),
# what the statement held in SQLite at most, when each query was answered
# and when the statement ended (beside its time limit), how long stopping
# the timelines and closing the database took one second into it, and the
# bytes written (temporary files included). One JSON line per run
# (bench/RawQueryMeasure.cpp).
# Then what the allocator layer that bounds raw statements costs a host's own
# small statements, without and with it, and how long putting it under a
# SQLite set up before the engine takes (bench/SqliteHostMeasure.cpp).
# Options: the attacks to run (default: all that raw_query_measure --list
# names); ONDRIX_RELEASE_BUILD names the build folder (default build/release,
# configured with -DONDRIX_BUILD_BENCH=ON).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ONDRIX_RELEASE_BUILD:-$root/build/release}
cmake --build "$build" -j2 --target raw_query_measure sqlite_host_measure >/dev/null
measure=$build/bench/raw_query_measure
attacks=("$@")
if [ ${#attacks[@]} -eq 0 ]; then
    mapfile -t attacks < <("$measure" --list)
fi
for attack in "${attacks[@]}"; do
    for database in memory file; do
        "$measure" "$database" "$attack" alone
        "$measure" "$database" "$attack" answer
    done
done
for database in memory file; do
    "$measure" "$database" upperNote shutdown
    "$measure" "$database" count shutdown
done
for run in 1 2 3; do
    "$build/bench/sqlite_host_measure" work plain
    "$build/bench/sqlite_host_measure" work layer
    "$build/bench/sqlite_host_measure" takeover
done
