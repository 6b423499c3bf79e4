#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need,
# and the packages named as arguments (scripts/fuzz.sh adds clang this way).
# `--measure` adds what only the measuring scripts use (GStreamer, the
# reference pipeline of scripts/measure-talker-cost.sh); neither the build
# nor the tests need it. `--quality` adds the codecs and the recogniser the
# decoded-speech harness (scripts/melpe-quality.py --decoded) compares
# MELPe with.
# Idempotent: quiet when everything is present; runs apt-get update only when
# something is missing.
set -euo pipefail

MEASURE_PACKAGES=(gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good)
QUALITY_PACKAGES=(codec2 speex pocketsphinx pocketsphinx-en-us)

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache git lld
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  # libraries the engine links
  nlohmann-json3-dev libssl-dev
  # QUIC: ngtcp2 with GnuTLS
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # the engine database and the CLI its tests check it with
  libsqlite3-dev sqlite3
  # outside tools the tests check against
  python3 openssl jq
  # the resampler's quality judge
  python3-numpy
  # nm reads the exported symbols of libondrix.so
  binutils
  # RTP dissection of packets the group layer writes
  tshark
  # network tests: links in test namespaces, a real WebSocket server
  iproute2 python3-websockets
  # certificate tests: the system CA bundle, PKCS#12 and AES-GCM references
  ca-certificates python3-cryptography
  # the graph oracle of the bridge loop test
  python3-networkx
  # sound devices (ALSA), audio processing and library codecs; the tools that check our packets
  libasound2-dev libspeexdsp-dev libwebrtc-audio-processing-dev libgsm1-dev libopus-dev libspeex-dev
  libopencore-amrnb-dev libbcg729-dev ffmpeg opus-tools sox espeak-ng
  # MELPe front end: recorded speech, and SPTK as the judge of its LSFs and pitch
  pocketsphinx-testdata sptk
  # MELPe benchmark: codec2 at 2400 bit/s beside it
  libcodec2-dev
)
for arg in "$@"; do
  if [ "$arg" = --measure ]; then
    PACKAGES+=("${MEASURE_PACKAGES[@]}")
  elif [ "$arg" = --quality ]; then
    PACKAGES+=("${QUALITY_PACKAGES[@]}")
  else
    PACKAGES+=("$arg")
  fi
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
