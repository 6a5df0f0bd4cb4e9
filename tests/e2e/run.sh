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
cd "$here"
ip netns exec "$ns" env VELORAND_BUILD="$build" E2E_OUT="$out" node --test --test-concurrency=1 dashboard.test.mjs
