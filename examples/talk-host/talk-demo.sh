#!/usr/bin/env bash
# The talk demo: two talk-host processes join one talk group on 127.0.0.1.
# The talker transmits a speech file; the listener prints the host events it
# receives and records what it hears.
#
#   talk-demo.sh [--codec N] TALK_HOST OUT_FOLDER [SPEECH_FILE [TALKER_OPTION...]]
#
# N is the codec type number the talker transmits with (default 25, Opus at
# 16 kbit/s): any codec of the table in docs/host-guide.md that this build
# has, with 20 ms framing.
# TALK_HOST is the built talk-host program. OUT_FOLDER receives the
# recording (heard.wav), each host's data folder with its engine log, and an
# identity certificate made with the openssl CLI on the first run. The speech
# file defaults to a recording of the tree's MELPe test subset. Options after
# it go to the talker (e.g. --block-count 2 with --codec 52 for MELPe at
# 2400 bit/s, two frames per packet). Exits 0 when both hosts did their job.
# TALK_HOST_OPTIONS, when set, adds options to both hosts' command lines
# (e.g. "--relay-port 4433 --relay-ca ca.pem" to meet through a relay server,
# or another identity with "--cert PEM --key KEY").
set -euo pipefail

codec=25
if [ $# -ge 2 ] && [ "$1" = "--codec" ]; then
  codec=$2
  shift 2
fi
if [ $# -lt 2 ] || ! [[ "$codec" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [--codec N] TALK_HOST OUT_FOLDER [SPEECH_FILE [TALKER_OPTION...]]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
host=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
speech=$(realpath "${3:-$here/../../data/melpe/subset/ru-nsh-ru_0274.wav}")
shift $(($# < 3 ? $# : 3))
talkerOptions=("$@")

# The engine signs with an identity certificate; any self-signed one will do.
if [ ! -f "$out/identity.pem" ] || [ ! -f "$out/identity.key" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
          -keyout "$out/identity.key" -out "$out/identity.pem" \
          -subj "/CN=ondrix-talk-demo/O=Ondrix" -days 365 2>/dev/null
  chmod 600 "$out/identity.key"
fi

# Two UDP ports that are free on loopback right now: one per host to
# receive on, each host sending to the other's. They come from below the
# kernel's ephemeral range, where no other program's socket takes one by
# chance before the hosts bind them.
read -r listenerPort talkerPort < <(python3 -c '
import random, socket
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first = int(f.read().split()[0])
except (OSError, ValueError, IndexError):
    first = 32768
ports = []
for attempt in range(200):
    if len(ports) == 2:
        break
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", random.randint(10000, first - 1) if first > 10001 and attempt < 190 else 0))
        if s.getsockname()[1] not in ports:
            ports.append(s.getsockname()[1])
    except OSError:
        pass
    finally:
        s.close()
print(*ports)')

recording="$out/heard.wav"
ready="$out/listener.ready"
rm -f "$recording" "$ready"
mkdir -p "$out/listener" "$out/talker"
common=(--cert "$out/identity.pem" --key "$out/identity.key")
read -ra extra <<< "${TALK_HOST_OPTIONS:-}"
common+=("${extra[@]}")

echo "talk-demo: group 'talk' on 127.0.0.1, listener on UDP port $listenerPort, talker on $talkerPort, codec $codec"
# The listener leaves as soon as the talker has ended, and is stopped when the
# talker fails; its own limit only ends a demo whose talker hangs. It covers
# the talker's start on a busy machine (60 s) and its transmission (which the
# talker gives 120 s).
"$host" listen --data "$out/listener" --rx-port "$listenerPort" --tx-port "$talkerPort" "${common[@]}" \
        --record "$recording" --ready "$ready" --seconds 180 &
listener=$!
trap 'kill "$listener" 2>/dev/null || true' EXIT

# The talker starts once the listener has joined (within a minute even on a
# busy machine).
for _ in $(seq 600); do
  if [ -f "$ready" ] || ! kill -0 "$listener" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if [ ! -f "$ready" ]; then
  echo "talk-demo: the listener did not join the group (see $out/listener/engine.log)" >&2
  exit 1
fi

talkerStatus=0
"$host" talk --data "$out/talker" --rx-port "$talkerPort" --tx-port "$listenerPort" "${common[@]}" \
        --alias "Alice" --file "$speech" --codec "$codec" ${talkerOptions[@]+"${talkerOptions[@]}"} || talkerStatus=$?
# Without a talker (a codec this build lacks, say) there is nothing to wait for.
if [ "$talkerStatus" -ne 0 ]; then
  kill "$listener" 2>/dev/null || true
fi
listenerStatus=0
wait "$listener" || listenerStatus=$?
trap - EXIT

echo "talk-demo: the listener's recording is $recording"
if [ "$talkerStatus" -ne 0 ] || [ "$listenerStatus" -ne 0 ]; then
  echo "talk-demo: failed (talker $talkerStatus, listener $listenerStatus; engine logs in $out/*/engine.log)" >&2
  exit 1
fi
