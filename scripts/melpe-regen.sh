#!/usr/bin/env bash
# Regenerates the MELPe 2400, 1200 and 600 bit/s codebooks from the pinned speech corpus.
#
#   scripts/melpe-regen.sh            install the corpus packages, retrain, and write
#                                     src/codecs/melpe/tables_<rate>.cpp,
#                                     data/melpe/training-report-<rate>.md and the
#                                     digests (data/melpe/tables.sha256 for 2400,
#                                     tables-1200.sha256, tables-600.sha256) in place;
#                                     then run the 2400 bit/s quality harness
#                                     (data/melpe/quality-2400.md)
#   scripts/melpe-regen.sh --check    retrain into a temporary folder and compare byte
#                                     for byte with the committed files
#   scripts/melpe-regen.sh --verify   only check the committed files against
#                                     data/melpe/tables.sha256, tables-1200.sha256 and
#                                     tables-600.sha256 (no corpus needed)
#
# --rate 2400, 1200 or 600 after any of these limits it to one rate's files.
#
# The corpus is data/melpe/corpus.manifest: the packages are installed at its
# versions, the package files it decodes are decoded (scripts/melpe-corpus.py
# decode, into build/melpe-corpus/) and melpe-train refuses any file whose
# SHA-256 differs. Training
# takes the machine's cores (THREADS to change); the bytes do not depend on it.
# About 50 minutes of processor time at 2400 bit/s, 30 more at 1200 bit/s and
# 30 more at 600 bit/s.
set -euo pipefail
cd "$(dirname "$0")/.."

MANIFEST=data/melpe/corpus.manifest
THREADS=${THREADS:-$(nproc)}
BUILD=${BUILD:-build/melpe}

usage() { echo "usage: $0 [--check|--verify] [--rate 2400|1200|600]" >&2; exit 2; }
mode="" rate=all
while [ $# -gt 0 ]; do
  case "$1" in
    --check|--verify) [ -z "$mode" ] || usage; mode=$1 ;;
    --rate) [ $# -ge 2 ] || usage; rate=$2; shift ;;
    *) usage ;;
  esac
  shift
done
case "$rate" in 2400|1200|600|all) ;; *) usage ;; esac

# What each rate writes: "file-the-trainer-writes committed-path".
files() {
  if [ "$rate" = all ] || [ "$rate" = 2400 ]; then
    echo "tables_2400.cpp src/codecs/melpe/tables_2400.cpp"
    echo "training-report-2400.md data/melpe/training-report-2400.md"
    echo "tables.sha256 data/melpe/tables.sha256"
  fi
  if [ "$rate" = all ] || [ "$rate" = 1200 ]; then
    echo "tables_1200.cpp src/codecs/melpe/tables_1200.cpp"
    echo "training-report-1200.md data/melpe/training-report-1200.md"
    echo "tables-1200.sha256 data/melpe/tables-1200.sha256"
  fi
  if [ "$rate" = all ] || [ "$rate" = 600 ]; then
    echo "tables_600.cpp src/codecs/melpe/tables_600.cpp"
    echo "training-report-600.md data/melpe/training-report-600.md"
    echo "tables-600.sha256 data/melpe/tables-600.sha256"
  fi
}

verify() {
  local sums
  for sums in $(files | awk '/sha256/ {print $2}'); do
    sha256sum --check --strict --quiet "$sums"
    echo "melpe-regen: the committed codebooks match $sums"
  done
}

[ "$mode" = --verify ] && { verify; exit 0; }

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
if [ "$rate" != 600 ]; then
  "$BUILD/tools/melpe-train/melpe-train" train --manifest "$MANIFEST" --out "$out" --threads "$THREADS" --rate "$rate"
fi
if [ "$rate" = all ] || [ "$rate" = 600 ]; then
  "$BUILD/tools/melpe-train/melpe-train" train600 --manifest "$MANIFEST" --out "$out" --threads "$THREADS"
fi

if [ "$mode" = --check ]; then
  status=0
  while read -r written committed; do
    cmp "$out/$written" "$committed" || status=1
  done < <(files)
  if [ $status -ne 0 ]; then
    echo "melpe-regen: the retrained files differ from the committed ones" >&2
    exit 1
  fi
  echo "melpe-regen: retrained files are identical to the committed ones"
  exit 0
fi

while read -r written committed; do
  cp "$out/$written" "$committed"
done < <(files)
verify
[ "$rate" = 1200 ] || [ "$rate" = 600 ] && exit 0
# The harness judges the codebooks built into the program, so build again.
cmake --build "$BUILD" --target melpe-train >/dev/null
BUILD="$BUILD" scripts/melpe-quality.py
