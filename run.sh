#!/usr/bin/env bash
# Installs what is missing, makes a Release build (with the benchmarks) and
# runs the program's main job.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$PWD/build/.ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DONDRIX_BUILD_TESTS=OFF -DONDRIX_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j "$JOBS"

if [ -x build/release/tools/ocstool/ocstool ]; then
  exec build/release/tools/ocstool/ocstool "$@"
fi
echo "run.sh: libondrix.so and the benchmarks are built under build/release; ocstool is not part of this build yet."
