#!/usr/bin/env bash
# Runs CI as a busy two-core machine would: `CI=true bash .ci/run` on a fresh
# clone of this checkout's HEAD, pinned to two cores beside a two-core CPU hog
# (stress-ng) on the same cores, with a cold compiler cache. Several runs may
# go at once on disjoint core pairs: each runs in a network namespace of its
# own (loopback, and a veth "eth0" with a documentation address), so no two
# meet on a port. Needs root (namespaces); installs stress-ng when missing.
#
#   scripts/ci-under-load.sh N CORES [--warm] [--no-hog]
#     N        a run number: the clone goes to build/ci-under-load/run<N>
#     CORES    the core pair, e.g. 2,3
#     --warm   keep the compiler cache (a warm run)
#     --no-hog run without the CPU hog (the time budget of a quiet machine)
#
# Prints one line with the result and the time; the run's output is in
# build/ci-under-load/run<N>/ci.log.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  sed -n '2,16p' "$0" >&2
  exit 2
fi
n=$1 cores=$2
shift 2
cold=1 hog=1
for arg in "$@"; do
  case $arg in
    --warm) cold=0 ;;
    --no-hog) hog=0 ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done

root=$PWD/build/ci-under-load/run$n
rm -rf "$root"
mkdir -p "$root"
git clone -q "$PWD" "$root/ondrix" || exit 1
if [ -d ../shared ]; then
  cp -r ../shared "$root/shared" && chmod -R a-w "$root/shared"
fi

ns=ondrix-ci$n
ip netns del "$ns" 2>/dev/null
ip netns add "$ns" || exit 1
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" ip link add eth0 type veth peer name eth0peer
ip netns exec "$ns" ip link set eth0peer up
ip netns exec "$ns" ip addr add 192.0.2.2/24 dev eth0
ip netns exec "$ns" ip link set eth0 up

hogPid=
if [ "$hog" = 1 ]; then
  scripts/install-deps.sh stress-ng >/dev/null || exit 1
  stress-ng --cpu 2 --taskset "$cores" --timeout 0 >/dev/null 2>&1 &
  hogPid=$!
fi
environment=(CI=true)
if [ "$cold" = 1 ]; then
  environment+=(CCACHE_DISABLE=1)
fi
start=$(date +%s)
(cd "$root/ondrix" &&
   ip netns exec "$ns" env "${environment[@]}" taskset -c "$cores" bash .ci/run </dev/null >"$root/ci.log" 2>&1)
rc=$?
end=$(date +%s)
if [ -n "$hogPid" ]; then
  kill "$hogPid"
  wait "$hogPid" 2>/dev/null
fi
ip netns del "$ns"
echo "run $n: $(git -C "$root/ondrix" rev-parse --short HEAD) on cores $cores, exit $rc," \
     "$(((end - start) / 60)) min $(((end - start) % 60)) s"
exit $rc
