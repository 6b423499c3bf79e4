# Sourced by the measuring scripts with their arguments: takes the build
# folder (default build/rel) and a "--" off them, leaving the options for
# voice_measure.py, and builds voice-probe there (configuring a Release
# build first when there is none yet) with the compiler cache ./run.sh uses.
# Sets $build and $probe.
build=build/rel
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  build=$1
  shift
fi
if [ "${1:-}" = -- ]; then
  shift
fi
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ondrix-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDRIX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target voice-probe >/dev/null
probe=$build/examples/voice-probe/voice-probe
