#!/usr/bin/env bash
# Installs what is missing, makes a Release build (with the benchmarks) and
# shows the engine at work.
#   ./run.sh                 the talk demo: two host processes join one talk
#                            group on 127.0.0.1, one transmits speech, the other
#                            prints its events and records what it hears
#                            (examples/talk-host/talk-demo.sh, output in
#                            build/demo/talk/)
#   ./run.sh --codec N       the talk demo in codec N (a type number of the
#                            codec table in docs/host-guide.md)
#   ./run.sh ocstool         lists a demo certificate store, build/demo/demo.ocs,
#                            made on the first run (a self-signed certificate
#                            from the openssl CLI, added with its key)
#   ./run.sh ocstool ARGS... runs build/release/tools/ocstool/ocstool ARGS...
set -euo pipefail
cd "$(dirname "$0")"

demoArgs=()
if [ $# -eq 2 ] && [ "$1" = --codec ]; then
  demoArgs=(--codec "$2")
  shift 2
fi
if [ $# -gt 0 ] && [ "$1" != ocstool ]; then
  echo "usage: $0 [--codec N | ocstool [ARGS...]]" >&2
  exit 2
fi

scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
# The compiler cache lives in the user's cache folder, so a fresh clone (or a
# CI run that keeps that folder) starts warm. Paths are hashed relative to the
# checkout, so every clone and build folder shares the same entries.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ondrix-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DONDRIX_BUILD_TESTS=OFF -DONDRIX_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j "$JOBS"

if [ $# -eq 0 ]; then
  exec examples/talk-host/talk-demo.sh "${demoArgs[@]}" build/release/examples/talk-host/talk-host build/demo/talk
fi
shift
OCSTOOL=build/release/tools/ocstool/ocstool
if [ $# -gt 0 ]; then
  exec "$OCSTOOL" "$@"
fi

exec tools/ocstool/demo-store.sh "$OCSTOOL" build/demo/demo.ocs
