#!/usr/bin/env bash
# The OpenWrt package: the init script's syntax, the command line and environment it gives the
# agent for a sample /etc/config/velorand (OpenWrt's config and procd shell helpers replaced by
# stand-ins that record what they are asked), and the .ipk's layout and control fields.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT WANT GOT
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n--- want\n%s\n--- got\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

sh -n "$root/packaging/openwrt/velorand.init"

# ---- the command line from a sample configuration ----------------------------------------
cat > "$work/config" <<'CONFIG'
config agent 'main'
	option enabled '1'
	option name 'node-7'
	option mac ''
	option port '8080'
	option https_port ''
	option udp_port '9998'
	option ui_path '/usr/share/velorand/ui'
	option network_name 'field'
	option network_pass 'two words'
	option mdns '0'
	option allow_origins 'https://ops.example:9443,http://10.1.1.1'
	option origin_check '0'
	option memory_budget_mib '16'
	option atak_nodes '1'
	option debug '1'
	option ingest_auto '0'
	option cot_libp2p '1'
	option ws_url 'wss://relay.example/ws'
	list env 'VELORAND_TURN_DISABLE=1'
	list env 'LD_PRELOAD=/tmp/x.so'
CONFIG

# Stand-ins for /lib/functions.sh and /lib/functions/procd.sh: a small UCI reader for section
# "main" and procd calls that print what they were given, one argument a line.
cat > "$work/stubs.sh" <<'STUBS'
config_load() {
	while IFS= read -r line; do
		set -- $line
		case "$1" in option|list) ;; *) continue ;; esac
		kind=$1 key=$2
		value=${line#*\'}; value=${value%\'*}
		[ "$line" = "${line#*\'}" ] && value=
		if [ "$kind" = option ]; then eval "CFG_$key=\$value"; else eval "CFG_LIST_$key=\"\${CFG_LIST_$key}\$value
\""; fi
	done < "$UCI_FILE"
}
config_get() { eval "$1=\${CFG_$3-\$4}"; }
config_get_bool() {
	local v; eval "v=\${CFG_$3-\$4}"
	case "$v" in 1|on|true|yes|enabled) v=1 ;; *) v=0 ;; esac
	eval "$1=\$v"
}
config_list_foreach() {
	local items; eval "items=\${CFG_LIST_$2}"
	printf '%s' "$items" | while IFS= read -r item; do [ -n "$item" ] && "$3" "$item"; done
}
procd_open_instance() { echo "open"; }
procd_close_instance() { echo "close"; }
procd_set_param() { local k=$1; shift; for a in "$@"; do echo "set $k $a"; done; }
procd_append_param() { local k=$1; shift; for a in "$@"; do echo "append $k $a"; done; }
logger() { echo "log $*"; }
STUBS

got=$(UCI_FILE="$work/config" sh -c ". '$work/stubs.sh'; . '$root/packaging/openwrt/velorand.init'; start_service")
want='open
set command /usr/bin/velorand
append command -name
append command node-7
append command -port
append command 8080
append command -udp-port
append command 9998
append command -ui-path
append command /usr/share/velorand/ui
append command -network-name
append command field
append command -debug
append command -no-mdns
append command -allow-origins
append command https://ops.example:9443,http://10.1.1.1
append command -no-origin-check
append command -memory-budget-mib
append command 16
append command -atak-nodes
append env VELORAND_NETWORK_PASS=two words
append env VELORAND_WS_URL=wss://relay.example/ws
append env VELORAND_COT_LIBP2P=1
append env VELORAND_TURN_DISABLE=1
log -t velorand ignoring env entry '"'"'LD_PRELOAD'"'"': only VELORAND_* variables are passed
set respawn 3600
set respawn 5
set respawn 0
set stdout 1
set stderr 1
set file /etc/config/velorand
close'
check "command line from the sample configuration" "$want" "$got"

sed -i "s/option enabled '1'/option enabled '0'/" "$work/config"
got=$(UCI_FILE="$work/config" sh -c ". '$work/stubs.sh'; . '$root/packaging/openwrt/velorand.init'; start_service")
check "a disabled agent is not started" "" "$got"

# The shipped default configuration gives a command line with the agent's own defaults only.
got=$(UCI_FILE="$root/packaging/openwrt/velorand.config" sh -c ". '$work/stubs.sh'; . '$root/packaging/openwrt/velorand.init'; start_service" | grep '^append' | tr '\n' ' ')
check "default configuration" "append command -port append command 80 append command -https-port append command 443 append command -udp-port append command 9998 append command -ui-path append command /usr/share/velorand/ui append command -batctl append command batctl append command -arp append command /proc/net/arp " "$got"

# ---- the package ------------------------------------------------------------------------
# Stand-ins for the agent: a static 32-bit little-endian MIPS ELF file with nothing but the MIPS
# ABI flags that readelf reads the floating-point ABI from (3: soft-float, 1: hard-float double).
mips_elf() { # FILE FP_ABI
  python3 - "$1" "$2" <<'PY'
import struct, sys
path, fp_abi = sys.argv[1], int(sys.argv[2])
abiflags = struct.pack('<HBBBBBBIIII', 0, 32, 2, 1, 0, 0, fp_abi, 0, 0, 0, 0)
names = b'\0.MIPS.abiflags\0.shstrtab\0'
data_off = 52
names_off = data_off + len(abiflags)
sh_off = (names_off + len(names) + 3) & ~3
def sh(name, kind, off, size, align, entsize=0):
    return struct.pack('<IIIIIIIIII', name, kind, 2 if kind == 0x7000002a else 0, 0, off, size, 0, 0, align, entsize)
sections = sh(0, 0, 0, 0, 0) + sh(1, 0x7000002a, data_off, len(abiflags), 8, 24) + sh(16, 3, names_off, len(names), 1)
header = b'\x7fELF' + bytes([1, 1, 1, 0]) + bytes(8) + struct.pack(
    '<HHIIIIIHHHHHH', 2, 8, 1, 0x400000, 0, sh_off, 0x70001005, 52, 32, 0, 40, 3, 2)
body = header + abiflags + names
with open(path, 'wb') as f:
    f.write(body + bytes(sh_off - len(body)) + sections)
PY
}
mips_elf "$work/hard" 1
if "$root/scripts/openwrt-package" --binary "$work/hard" --out "$work/refused" --version 1.2.3-1 2>"$work/refused.txt"; then
  echo "FAIL a hard-float agent was packaged for mipsel_24kc"
  failures=$((failures + 1))
fi
grep -q 'not soft-float' "$work/refused.txt" || { echo "FAIL the refusal says: $(cat "$work/refused.txt")"; failures=$((failures + 1)); }
mips_elf "$work/velorand" 3
ipk=$("$root/scripts/openwrt-package" --binary "$work/velorand" --out "$work/out" --version 1.2.3-1)
check "package file name" "$work/out/velorand_1.2.3-1_mipsel_24kc.ipk" "$ipk"
mkdir "$work/ipk" "$work/control" "$work/data"
tar -xzf "$ipk" -C "$work/ipk"
check "outer members" "./control.tar.gz
./data.tar.gz
./debian-binary" "$(tar -tzf "$ipk" | sort)"
check "debian-binary" "2.0" "$(cat "$work/ipk/debian-binary")"
tar -xzf "$work/ipk/control.tar.gz" -C "$work/control"
field() { sed -n "s/^$1: //p" "$work/control/control"; }
check "Package" velorand "$(field Package)"
check "Version" 1.2.3-1 "$(field Version)"
check "Architecture" mipsel_24kc "$(field Architecture)"
check "Depends" libc "$(field Depends)"
for f in Section Maintainer License Installed-Size Description Source SourceName; do
  [ -n "$(field "$f")" ] || { echo "FAIL control field $f is missing"; failures=$((failures + 1)); }
done
check "conffiles" /etc/config/velorand "$(cat "$work/control/conffiles")"
for s in postinst prerm; do
  [ -x "$work/control/$s" ] && sh -n "$work/control/$s" || { echo "FAIL $s"; failures=$((failures + 1)); }
done
listing=$(tar -tzvf "$work/ipk/data.tar.gz" | awk '{print $1, $2, $6}')
for want in "-rwxr-xr-x 0/0 ./usr/bin/velorand" "-rwxr-xr-x 0/0 ./etc/init.d/velorand" \
            "-rw------- 0/0 ./etc/config/velorand" "-rw-r--r-- 0/0 ./usr/share/velorand/ui/index.html"; do
  grep -qxF -- "$want" <<< "$listing" || { echo "FAIL data.tar.gz lacks: $want"; failures=$((failures + 1)); }
done
tar -xzf "$work/ipk/data.tar.gz" -C "$work/data"
cmp -s "$work/velorand" "$work/data/usr/bin/velorand" || { echo "FAIL the binary was changed"; failures=$((failures + 1)); }

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "openwrt package: all checks passed"
