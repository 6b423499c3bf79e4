#!/usr/bin/env bash
# Soak run: 100 python3 talkers in spurts (G.711 and Opus) into 4 groups of
# one listening host through a loss-and-jitter proxy, on 127.0.0.1, for 10
# minutes by default; samples the host and fails on growth, stalls or death.
# Options: tests/soak/soakrun.py --help. The host program defaults to the
# ASan build's (build/asan/tests/soak/soak-host); judge memory on a plain build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host=${ONDRIX_SOAK_HOST:-$root/build/asan/tests/soak/soak-host}
exec /usr/bin/python3 "$root/tests/soak/soakrun.py" soak --host "$host" "$@"
