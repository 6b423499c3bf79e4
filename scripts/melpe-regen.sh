#!/usr/bin/env bash
# Regenerates the MELPe 2400 bit/s codebooks from the pinned speech corpus.
#
#   scripts/melpe-regen.sh            install the corpus packages, retrain, and write
#                                     src/codecs/melpe/tables_2400.cpp,
#                                     data/melpe/training-report-2400.md and
#                                     data/melpe/tables.sha256 in place; then run the
#                                     quality harness (data/melpe/quality-2400.md)
#   scripts/melpe-regen.sh --check    retrain into a temporary folder and compare byte
#                                     for byte with the committed files
#   scripts/melpe-regen.sh --verify   only check the committed files against
#                                     data/melpe/tables.sha256 (no corpus needed)
#
# The corpus is data/melpe/corpus.manifest: the packages are installed at its
# versions, the package files it decodes are decoded (scripts/melpe-corpus.py
# decode, into build/melpe-corpus/) and melpe-train refuses any file whose
# SHA-256 differs. Training
# takes the machine's cores (THREADS to change); the bytes do not depend on it.
# About 50 minutes of processor time: about 15 minutes on 4 cores.
set -euo pipefail
cd "$(dirname "$0")/.."

MANIFEST=data/melpe/corpus.manifest
OUTPUTS=(src/codecs/melpe/tables_2400.cpp data/melpe/training-report-2400.md)
THREADS=${THREADS:-$(nproc)}
BUILD=${BUILD:-build/melpe}

verify() {
  sha256sum --check --strict --quiet data/melpe/tables.sha256
  echo "melpe-regen: the committed codebooks match data/melpe/tables.sha256"
}

mode=${1:-}
case "$mode" in
  --verify) verify; exit 0 ;;
  --check|"") ;;
  *) echo "usage: $0 [--check|--verify]" >&2; exit 2 ;;
esac

# The corpus packages at the manifest's versions.
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
wanted=()
while read -r kind name version _; do
  [ "$kind" = package ] || continue
  have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true)
  [ "$have" = "$version" ] || wanted+=("$name=$version")
done < "$MANIFEST"
if [ ${#wanted[@]} -gt 0 ]; then
  echo "melpe-regen: installing ${wanted[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${wanted[@]}" >/dev/null
fi

scripts/install-deps.sh
/usr/bin/python3 scripts/melpe-corpus.py decode
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDRIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target melpe-train >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "melpe-regen: training on $THREADS threads"
"$BUILD/tools/melpe-train/melpe-train" train --manifest "$MANIFEST" --out "$out" --threads "$THREADS"

if [ "$mode" = --check ]; then
  status=0
  cmp "$out/tables_2400.cpp" src/codecs/melpe/tables_2400.cpp || status=1
  cmp "$out/training-report-2400.md" data/melpe/training-report-2400.md || status=1
  cmp "$out/tables.sha256" data/melpe/tables.sha256 || status=1
  if [ $status -ne 0 ]; then
    echo "melpe-regen: the retrained files differ from the committed ones" >&2
    exit 1
  fi
  echo "melpe-regen: retrained files are identical to the committed ones"
  exit 0
fi

cp "$out/tables_2400.cpp" src/codecs/melpe/tables_2400.cpp
cp "$out/training-report-2400.md" data/melpe/training-report-2400.md
cp "$out/tables.sha256" data/melpe/tables.sha256
verify
# The harness judges the codebooks built into the program, so build again.
cmake --build "$BUILD" --target melpe-train >/dev/null
BUILD="$BUILD" scripts/melpe-quality.py
