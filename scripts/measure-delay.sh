#!/usr/bin/env bash
# Mouth-to-ear delay of the voice path per codec, through the C interface:
# two voice-probe hosts on 127.0.0.1, a tone-burst train fed to the
# talker's host microphone at real-time pace, a UDP tap between the hosts
# that timestamps each RTP packet, and the listener's host speaker pulled at
# real-time pace. Prints, per codec, mouth-to-ear and its two parts
# (capture to wire, wire to ear), and whether each 8 kHz codec stays within
# PCM's delay plus its own algorithmic delay plus 5 ms.
#
#   scripts/measure-delay.sh [BUILD_FOLDER] [-- voice_measure.py delay options]
#
# BUILD_FOLDER (default build/rel) is a Release build; it is configured and
# voice-probe built there when missing. Files of each run go to
# BUILD_FOLDER/measure/delay/. Takes about four minutes.
set -euo pipefail
cd "$(dirname "$0")/.."


. scripts/voice-probe-build.sh

# Debian's python3, which has numpy.
exec /usr/bin/python3 scripts/voice_measure.py delay --probe "$probe" \
     --out "$build/measure/delay" "$@"
