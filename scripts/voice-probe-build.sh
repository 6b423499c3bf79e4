# Sourced by the measuring scripts: builds voice-probe in the Release build
# folder $build (configured there first when it is not yet), with the
# compiler cache that ./run.sh uses.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ondrix-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDRIX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target voice-probe >/dev/null
probe=$build/examples/voice-probe/voice-probe
