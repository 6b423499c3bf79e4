#!/usr/bin/env bash
# How long a host waits for the engine to stop where a stop was once held
# up, in the Release build with the default policy (watchdog on): a status
# report command slower than its interval ("sleep 3" every second; one that
# moves itself out of the process group it was started in, into its
# parent's, and sleeps a minute; one that starts a sleeper in a session of
# its own and waits for it; one that writes without pause), a
# database that does not keep up (another process keeps it locked 300 ms in
# every 400, so each row waits for it; and held for good, so each row fails
# after SQLite's busy time-out), and a raw statement running past its limit
# on a database file (one that ends at its limit, one that goes on after its
# answer); and on a disk made slow (every fsync 20 ms, or 200 ms, slower:
# bench/SlowFsync.c preloaded), 100 notes added at once before the stop, and
# 8 groups taking talk spurts for 15 s. Each case runs as ondrixStop then
# ondrixShutdown, and as ondrixShutdown alone; then a note of 16 MB, the
# longest the engine's thread was held meanwhile. One JSON line per run
# (bench/StopMeasure.cpp). Options: the number of runs of each (default 3);
# ONDRIX_RELEASE_BUILD names the build folder (default build/release,
# configured with -DONDRIX_BUILD_BENCH=ON).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ONDRIX_RELEASE_BUILD:-$root/build/release}
runs=${1:-3}
cmake --build "$build" -j2 --target stop_measure >/dev/null
measure=$build/bench/stop_measure
for run in $(seq "$runs"); do
    for last in "" shutdown; do
        "$measure" report "sleep 3" 4 $last
        "$measure" report 'python3 -c "import os, time; os.setpgid(0, os.getpgid(os.getppid())); time.sleep(60)"' 4 $last
        "$measure" report "setsid -w sleep 60" 4 $last
        "$measure" report yes 4 $last
        "$measure" slowdb 2000 300 $last
        "$measure" slowdb 50 0 $last
        "$measure" rawfile upper $last
        "$measure" rawfile json $last
        "$measure" notes 100 20 $last
        "$measure" spurts 8 15 200 $last
    done
    "$measure" hold 16
done
