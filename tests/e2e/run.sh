#!/usr/bin/env bash
# Runs the dashboard's browser tests inside a network namespace of their own, so the simulated
# mesh's discovery broadcasts and the browser's traffic never leave this test. Exit 77 (a skip
# for ctest) with the reason printed when something it needs is missing.
# Usage: run.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
out="$2"

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to make a network namespace"
command -v ip >/dev/null || skip "iproute2 (ip) is not installed"
[ -x /usr/bin/chromium ] || skip "/usr/bin/chromium is missing (apt-get install chromium)"
command -v node >/dev/null || skip "node is not installed"
[ -d "$here/node_modules/playwright-core" ] || skip "playwright-core is missing (npm ci --prefix tests/e2e)"
[ -x "$build/tools/velorand-fake-media" ] || skip "$build/tools/velorand-fake-media is not built"

rm -rf "$out"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
ns="velorand-e2e-$$"
ip netns add "$ns" || skip "cannot make a network namespace here"
trap 'ip netns delete "$ns" 2>/dev/null || true' EXIT
ip netns exec "$ns" ip link set lo up
# WebRTC leaves loopback out of its candidates: the browser and the media servers meet on a
# veth pair whose both ends stay in the namespace, with the default route on it so the browser
# sees a network.
ip -n "$ns" link add vr-e2e0 type veth peer name vr-e2e1
ip -n "$ns" addr add 10.210.0.1/24 dev vr-e2e0
ip -n "$ns" link set vr-e2e1 up
ip -n "$ns" link set vr-e2e0 up
ip -n "$ns" route add default dev vr-e2e0
cd "$here"
ip netns exec "$ns" env VELORAND_BUILD="$build" E2E_OUT="$out" node --test --test-concurrency=1 dashboard.test.mjs big_mesh.test.mjs
