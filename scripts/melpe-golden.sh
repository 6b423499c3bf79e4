#!/usr/bin/env bash
# Rewrites the MELPe golden frames and speech in data/melpe/golden after a
# deliberate change to the analysis, the quantisers, the codebooks or the
# synthesis (retrained codebooks included), then checks them:
#
#   scripts/melpe-golden.sh           rewrite speech-<rate>.bit and speech-<rate>.raw
#                                     (2400, 1200 and 600 bit/s) and golden.sha256 from
#                                     speech.raw, then run the test
#   scripts/melpe-golden.sh --check   only run the test against the committed goldens
#
# The input speech.raw (8000 Hz 16-bit mono, 4.7 s: ru-maxim-agent-pass.wav and
# the first 2.5 s of ru-nsh-ru_0274.wav from data/melpe/subset) is never rewritten.
# The codec is fixed-point, so the goldens do not depend on the build type.
# BUILD names the build folder (default build/melpe-golden).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/melpe-golden}
GOLDEN=data/melpe/golden
mode=${1:-}
case "$mode" in
  --check|"") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" --target melpe_codec_tests -j "${JOBS:-2}" >/dev/null
TEST=$(find "$BUILD" -name melpe_codec_tests -type f -perm -u+x | head -n 1)

if [ -z "$mode" ]; then
  MELPE_WRITE_GOLDEN=1 "$TEST" --gtest_filter='MelpeCodecTest.GoldenBitstreamAndDecodedSpeech' >/dev/null
  (cd "$GOLDEN" && sha256sum speech.raw speech-{2400,1200,600}.{bit,raw} > golden.sha256)
  echo "melpe-golden: rewrote $GOLDEN (speech-<rate>.bit and .raw at 2400, 1200 and 600, golden.sha256)"
fi
"$TEST" --gtest_filter='MelpeCodecTest.GoldenBitstreamAndDecodedSpeech'
