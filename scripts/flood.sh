#!/usr/bin/env bash
# Flood run: the attacks (new SSRCs at a high rate, one talker at 7,500
# packets/s, oversized datagrams, a wrong key on an encrypted group, new
# SSRCs on one group while a new talker starts on another, and Koravel
# devices announcing a huge talk-group document, many ids including the
# host's own, and endless document bodies, one host announcing 1,024
# devices or a legitimate device's id, and the costliest raw timeline
# queries the engine's bounds let through, each of which must end within
# its limit and a second), 60 s each by default, against a
# listening host on 127.0.0.1, while a legitimate talker's tone must stay
# audible in what the host pulls. On request (--attacks slowraw, not in the
# default list) a raw group takes 20,000 datagrams/s of 1,200 bytes at a
# host whose raw callback takes 10 ms each: its memory must stay bounded and
# what it is given must come in order; --attacks presence sends a presence
# group one node's arrivals and departures, then new node ids, at a host
# whose node callbacks take 10 ms each; --attacks spurts,steadyspurts has group
# g0 keep a timeline while one-packet talk spurts from new SSRCs come at
# 1,500/s (open files, lines and memory must stay bounded), then at 50/s
# (every one must be stored); --attacks manyaddr --addresses N has N
# spoofed addresses flood every discovery table while a legitimate SAP node,
# Cistech gateway and Koravel device must still be taken (the time each took
# is reported). The discovery attacks need root: the run
# makes a network namespace of its own for them, or skips them with a line.
# Figures per attack: RSS (start, peak, end), the engine thread's longest
# answer, pull gaps, watchdog hangs, when the new talker was first heard.
# Options: tests/soak/soakrun.py --help. The host program defaults to the
# ASan build's (build/asan/tests/soak/soak-host); judge memory on a plain build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host=${ONDRIX_SOAK_HOST:-$root/build/asan/tests/soak/soak-host}
exec /usr/bin/python3 "$root/tests/soak/soakrun.py" flood --host "$host" "$@"
