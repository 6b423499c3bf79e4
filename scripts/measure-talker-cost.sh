#!/usr/bin/env bash
# Processor time and memory per talker of a listening host, beside a
# GStreamer pipeline in the same run: N python3 RTP senders (G.711 mu-law,
# 20 ms packets, real-time pace, a tone and an SSRC each) send every packet
# both to one voice-probe host (a talk group whose host speaker is pulled
# every 20 ms at the engine's default format) and to a gst-launch-1.0
# pipeline with one udpsrc ! rtpjitterbuffer ! rtppcmudepay ! mulawdec !
# audioconvert ! audioresample branch per stream into audiomixer !
# fakesink sync=true. CPU is utime+stime from /proc/<pid>/stat over a fixed
# window after a warm-up, RSS from /proc/<pid>/status at its end.
#
#   scripts/measure-talker-cost.sh [BUILD_FOLDER] [-- voice_measure.py cost options]
#
# Options (after --): --talkers 1 8 32, --rounds 3, --warmup 4, --window 15,
# --gst-format engine|native (each GStreamer branch and its mix at the
# engine's format, the default, or the format the mixer picks by itself).
# Installs GStreamer's Debian packages when missing. Takes about four
# minutes with the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."


scripts/install-deps.sh --measure

. scripts/voice-probe-build.sh

exec /usr/bin/python3 scripts/voice_measure.py cost --probe "$probe" \
     --out "$build/measure/talker-cost" "$@"
