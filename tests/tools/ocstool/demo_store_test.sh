#!/usr/bin/env bash
# The demo store as `./run.sh ocstool` makes it: made on the first run with
# its one element, listed as it is on the next run without being made again.
#   demo_store_test.sh DEMO_STORE_SCRIPT OCSTOOL
set -euo pipefail
script=$1 ocstool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
store=$work/demo/demo.ocs

first=$("$script" "$ocstool" "$store")
echo "$first"
grep -q "making the demo store" <<<"$first" || { echo "FAIL: the first run did not make the store"; exit 1; }
grep -q "demo  (CERTIFICATE  + PRIVATE KEY) \[demo,tls\]" <<<"$first" || { echo "FAIL: the listing does not show the demo element with its key and tags"; exit 1; }
[ -z "$(find "$work/demo" -name '.new.*')" ] || { echo "FAIL: a temporary folder was left behind"; exit 1; }

second=$("$script" "$ocstool" "$store")
if grep -q "making the demo store" <<<"$second"; then echo "FAIL: the second run made the store again"; exit 1; fi
grep -q "demo  (CERTIFICATE  + PRIVATE KEY) \[demo,tls\]" <<<"$second" || { echo "FAIL: the second listing does not show the demo element"; exit 1; }
echo "demo store made once and listed twice"
