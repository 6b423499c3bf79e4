#!/usr/bin/env bash
# The relay link's transports under packet loss: TLS over TCP beside QUIC.
# Runs relay_bench's handshake and stream benchmarks (BM_Handshake,
# BM_LeafStreamOver: the handshake's time, a relay frame's round trip at one
# frame in flight as p50/p99, frames/s with 32 in flight) in a network
# namespace of its own whose loopback loses PERCENT of the packets it
# carries (nftables drops them at random as they arrive, so each way), and
# once more without loss in the same kind of namespace for comparison.
#
#   scripts/relay-loss.sh [PERCENT] [RELAY_BENCH]
#     PERCENT      packets lost, 0-100 (default 5)
#     RELAY_BENCH  the benchmark program (default build/bench/bench/relay_bench:
#                  cmake -B build/bench -DCMAKE_BUILD_TYPE=Release
#                  -DONDRIX_BUILD_BENCH=ON, target relay_bench)
#
# Extra benchmark options go in RELAY_LOSS_OPTIONS. Needs root (namespaces);
# installs nftables when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
percent=${1:-5}
bench=${2:-$root/build/bench/bench/relay_bench}
case $percent in
  '' | *[!0-9]*) echo "PERCENT must be a whole number 0-100" >&2; exit 2 ;;
esac
if [ "$percent" -gt 100 ] || [ ! -x "$bench" ]; then
  sed -n '2,17p' "$0" >&2
  exit 2
fi
"$root/scripts/install-deps.sh" nftables >/dev/null

run() {
  local loss=$1
  echo "== loss ${loss}% =="
  # shellcheck disable=SC2016
  unshare -n bash -c '
    set -e
    ip link set lo up
    if [ "$1" -gt 0 ]; then
      nft add table inet loss
      nft add chain inet loss in "{ type filter hook input priority 0; }"
      nft add rule inet loss in iif lo numgen random mod 100 "<" "$1" drop
    fi
    exec "$2" --benchmark_filter="BM_Handshake|BM_LeafStreamOver" --benchmark_counters_tabular=true ${3:-}
  ' loss "$loss" "$bench" "${RELAY_LOSS_OPTIONS:-}"
}

run 0
if [ "$percent" -gt 0 ]; then
  run "$percent"
fi
