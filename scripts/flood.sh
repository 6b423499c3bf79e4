#!/usr/bin/env bash
# Flood run: the attacks (new SSRCs at a high rate, one talker at 7,500
# packets/s, oversized datagrams, a wrong key on an encrypted group), 60 s
# each by default, against a listening host on 127.0.0.1, while a legitimate
# talker's tone must stay audible in what the host pulls.
# Options: tests/soak/soakrun.py --help. The host program defaults to the
# ASan build's (build/asan/tests/soak/soak-host); judge memory on a plain build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host=${ONDRIX_SOAK_HOST:-$root/build/asan/tests/soak/soak-host}
exec /usr/bin/python3 "$root/tests/soak/soakrun.py" flood --host "$host" "$@"
