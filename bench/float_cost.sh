#!/usr/bin/env bash
# What soft-float costs the agent's busiest floating-point paths on the routers: bench/float_cost
# of the soft-float router build (scripts/cross-mips --static) runs under qemu's model of the
# 24Kc with every executed translation block logged, and the guest instructions are counted:
# all of them, and those inside the compiler's soft-float routines (__adddf3, __muldf3,
# __floatsidf, __ltdf2, ...), which an FPU would do in one instruction each. Per datagram and
# per stream list it prints both counts and their ratio, i.e. how much dearer the path is than
# with floating point for free. A run has a startup cost: each figure is the difference of two
# runs that differ only in the work counted.
#
#   bench/float_cost.sh [BUILD_DIR] [DATAGRAMS] [LISTS]   (default build-mips-static 400 4)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-mips-static}
datagrams=${2:-400}
lists=${3:-4}
[ -f "$build/build.ninja" ] || { echo "no router build in $build (scripts/cross-mips --static)" >&2; exit 1; }
ninja -C "$build" float_cost >/dev/null
bin=$build/bench/float_cost
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() { # datagrams lists -> "total softfloat" guest instructions
  timeout 600 qemu-mipsel-static -cpu 24Kc -d in_asm,exec,nochain -D "$work/log" "$bin" "$1" "$2" >/dev/null
  python3 - "$work/log" <<'PY'
import re, sys
soft = re.compile(r'^__(add|sub|mul|div|neg|extend|trunc|float|fix|eq|ne|lt|le|gt|ge|unord|cmp)\w*[sd]f\d?$')
trace = re.compile(r'^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/')
length, name, execs = {}, {}, {}
block, sym = None, ''
with open(sys.argv[1], errors='replace') as f:
    for line in f:
        if line.startswith('0x') and block is not None:
            if block == 'new':
                block = int(line.split(':', 1)[0], 16)
                length[block], name[block] = 0, sym
            length[block] += 1
            continue
        block = None
        if line.startswith('IN:'):
            sym, block = line[3:].strip(), 'new'
        elif line.startswith('Trace '):
            m = trace.match(line)
            if m:
                a = int(m.group(1), 16)
                execs[a] = execs.get(a, 0) + 1
total = sum(n * length.get(a, 0) for a, n in execs.items())
sf = sum(n * length.get(a, 0) for a, n in execs.items() if soft.match(name.get(a, '')))
print(total, sf)
PY
}

read -r a_total a_soft < <(count "$datagrams" 0)
read -r b_total b_soft < <(count $((2 * datagrams)) 0)
read -r c_total c_soft < <(count "$datagrams" "$lists")
report() { # what total soft per
  python3 -c 'import sys
what, total, soft, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
t, s = total / per, soft / per
print(f"{what:<22} {t:>12,.0f} instructions, {s:>10,.0f} in soft-float routines ({100 * s / t:.1f}%): "
      f"{t / (t - s):.3f} x the cost with free floating point")' "$@"
}
echo "soft-float cost under qemu-mipsel -cpu 24Kc ($bin):"
report "per datagram" $((b_total - a_total)) $((b_soft - a_soft)) "$datagrams"
report "per stream list (200)" $((c_total - a_total)) $((c_soft - a_soft)) "$lists"
