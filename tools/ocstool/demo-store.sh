#!/usr/bin/env bash
# Makes a demo certificate store, when STORE does not exist yet, and lists it:
# a self-signed P-256 certificate made by the openssl CLI, added with its key
# under the name "demo" and the tags "demo" and "tls".
#   tools/ocstool/demo-store.sh OCSTOOL STORE
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 OCSTOOL STORE" >&2
  exit 2
fi
ocstool=$1 store=$2

if [ ! -f "$store" ]; then
  echo "demo-store: making the demo store $store"
  folder=$(dirname "$store")
  mkdir -p "$folder"
  # Built under a temporary name and renamed once complete, so an
  # interrupted run never leaves a half-made demo store behind.
  work=$(mktemp -d "$folder/.new.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
          -keyout "$work/demo.key" -out "$work/demo.pem" \
          -subj "/CN=ondrix-demo/O=Ondrix" -days 365 2>/dev/null
  "$ocstool" "$work/demo.ocs" --quiet create
  "$ocstool" "$work/demo.ocs" --quiet add demo "$work/demo.pem" "$work/demo.key" --tags:demo,tls
  mv "$work/demo.ocs" "$store"
  rm -rf "$work"
  trap - EXIT
fi
exec "$ocstool" "$store" list
