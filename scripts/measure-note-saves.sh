#!/usr/bin/env bash
# What the host's notes and outside talkers' spurts cost the timeline's saves,
# in the Release build with the default policy (watchdog on) and the
# database in a file, through bench/StopMeasure.cpp: 100 notes added at once
# with every fsync 20 ms slower (bench/SlowFsync.c preloaded) and the stop
# right behind them, and the same without the stop; 1,000 notes at once on
# the disk as it is, without and with the stop right behind them; a steady
# 180 notes a second for 30 s (the lag from the last add to the last report,
# and each note's longest); a SIGKILL 0.7 s after 1,000 notes at once, then a
# start on the same folder, which rebuilds the table (the notes the host was
# told were stored, rows and files afterwards), on the disk as it is and
# with every fsync 20 ms slower; and 8 groups taking talk
# spurts for 15 s with every fsync 200 ms slower (spurts stored, failed and
# why, the stop). One JSON line per run, each with the load average at its
# start and the libondrix.so it ran.
#
#   scripts/measure-note-saves.sh [ROUNDS [LIBDIR...]]
#
# ROUNDS (default 4) rounds of every case. Each LIBDIR is the folder of
# another build's libondrix.so (e.g. other-worktree/build/rel/src): every
# case runs with this build's library and then each of them through
# LD_LIBRARY_PATH (stop_measure's RUNPATH gives way to it), in the reverse
# order every other round, so that they share the machine's load.
# ONDRIX_RELEASE_BUILD names the build folder (default build/release,
# configured with -DONDRIX_BUILD_BENCH=ON); ONDRIX_NOTE_SAVE_CASES replaces
# the cases (stop_measure's arguments, separated by commas): "locked 400
# 20000 200" for another process's lock, "full 300 20000 20 512" for a
# nearly full disk, with TMPDIR on a small file system mounted for it (a
# tmpfs of 4.5 MB: mount -t tmpfs -o size=4608k tmpfs DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ONDRIX_RELEASE_BUILD:-$root/build/release}
rounds=${1:-4}
shift || true
libs=("$build/src" "$@")
cmake --build "$build" -j2 --target stop_measure slow_fsync >/dev/null
measure=$build/bench/stop_measure
IFS=, read -r -a cases <<<"${ONDRIX_NOTE_SAVE_CASES:-notes 100 20,burst 100 20,burst 1000,notes 1000,steady 180 30,kill 1000 700,kill 1000 700 20,spurts 8 15 200}"
for round in $(seq "$rounds"); do
    order=("${libs[@]}")
    if ((round % 2 == 0)); then
        for ((i = 0; i < ${#libs[@]}; ++i)); do order[i]=${libs[${#libs[@]} - 1 - i]}; done
    fi
    for case in "${cases[@]}"; do
        for lib in "${order[@]}"; do
            echo "# round $round: $case ($lib)"
            # shellcheck disable=SC2086
            LD_LIBRARY_PATH=$lib "$measure" $case || echo "# exit status $?"
        done
    done
done
