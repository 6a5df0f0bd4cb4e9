#!/usr/bin/env bash
# Time from a cloud viewer's pull to its first decoded frame, through the real agent acting as
# the cloud gateway, for the synthetic IVF source and for a WHEP source; and what each viewer
# costs the agent in resident memory and threads.
#
#   bench/pull_first_frame.sh [build dir]     (root: runs in a network namespace of its own)
#
# The agent joins the test signalling service (tests/cloud), its streams come from the stand-in
# media server, the WHEP source is the fixture of tests/webrtc, viewers are the Node WebRTC
# viewers of tests/webrtc. The first WHEP pull dials upstream ("cold"); later pulls of the same
# stream share that dial ("warm"). Nothing leaves the namespace.
#   VELORAND_BENCH_RUNS   pulls per source (default 6)
#   VELORAND_BENCH_FANOUT viewers for the per-viewer cost (default 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${VELORAND_BENCH_RUNS:-6}
fanout=${VELORAND_BENCH_FANOUT:-10}

if [ "${VELORAND_BENCH_IN_NETNS:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "run as root: the benchmark makes a network namespace of its own"; exit 1; }
  exec env VELORAND_BENCH_IN_NETNS=1 unshare --net "$0" "$build"
fi
ip link set lo up
ip link add vr0 type veth peer name vr1
ip addr add 10.77.0.1/24 dev vr0
ip link set vr1 up
ip link set vr0 up

agent_bin=$build/velorand
fake=$build/tools/velorand-fake-media
for f in "$agent_bin" "$fake"; do [ -x "$f" ] || { echo "build it first: $f"; exit 1; }; done
[ -d "$root/tests/webrtc/node_modules/@roamhq/wrtc" ] || { echo "run scripts/setup first (npm peers)"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

json() { node -e "const o=JSON.parse(require('fs').readFileSync(process.argv[1]));console.log(eval(process.argv[2]))" "$@"; }
wait_file() { for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.1; done; echo "timed out waiting for $1"; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

node "$root/tests/cloud/signaling_server.js" --portfile "$work/sig.json" >"$work/sig.log" 2>&1 &
pids+=($!)
node "$root/tests/webrtc/whep_server.js" --portfile "$work/whep.json" >"$work/whep.log" 2>&1 &
pids+=($!)
"$fake" -stream cam1 -port-file "$work/media.port" 2>"$work/media.log" &
pids+=($!)
wait_file "$work/sig.json"
wait_file "$work/whep.json"
wait_file "$work/media.port"
sig_port=$(json "$work/sig.json" o.port)
ctl_port=$(json "$work/sig.json" o.ctl)
whep_port=$(json "$work/whep.json" o.port)
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=15 -frames:v 150 -c:v libvpx -g 30 \
  -deadline realtime -b:v 300k "$work/test.ivf"

status() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# Starts the agent with one media source; sets agent_pid and node_id.
start_agent() {
  local name=$1; shift
  mkdir -p "$work/$name"
  : >"$work/$name/agent.log"
  local http
  http=$(free_port)
  (cd "$work/$name" && exec env "$@" VELORAND_MEDIA_API_URL="http://127.0.0.1:$(cat "$work/media.port")" \
    VELORAND_CLOUD_EGRESS=1 VELORAND_FORCE_GATEWAY=1 VELORAND_WS_URL="ws://127.0.0.1:$sig_port/ws" \
    VELORAND_TURN_DISABLE=1 VELORAND_TLS_DIR="$work/$name" VELORAND_MISSION_DIR="$work/$name/missions" \
    VELORAND_SYSTEM_NAME_FILE="$work/$name/name" \
    "$agent_bin" -mock -no-mdns -name gw1 -network-name mesh-a -network-pass pw-a -port "$http" \
    -https-port "$(free_port)" -udp-port "$(free_port)" -ui-path "" 2>"$work/$name/agent.log") &
  agent_pid=$!
  pids+=("$agent_pid")
  for _ in $(seq 300); do grep -q "media bridge active" "$work/$name/agent.log" && break; sleep 0.1; done
  grep -q "media bridge active" "$work/$name/agent.log" || { echo "the agent's media bridge did not start:"; cat "$work/$name/agent.log"; exit 1; }
  # Pulls are only served for streams the agent holds: wait until it has learnt cam1.
  for _ in $(seq 300); do curl -s "http://127.0.0.1:$http/api/streams" | grep -q '"cam1"' && break; sleep 0.1; done
  curl -s "http://127.0.0.1:$ctl_port/state" >"$work/state.json"
  node_id=$(json "$work/state.json" "o.conns.filter(c => c.open && c.network).map(c => c.id).pop()")
}

# One viewer pulls cam1; prints its pull-to-first-frame time in ms.
pull_once() {
  local out=$work/viewer-$RANDOM.json
  node "$root/tests/webrtc/viewer.js" --ws "ws://127.0.0.1:$sig_port/ws" --network mesh-a --password pw-a \
    --target "$node_id" --stream cam1 --out "$out" >"$out.log" 2>&1 &
  local pid=$!
  local ms=""
  for _ in $(seq 300); do
    if [ -s "$out" ]; then
      ms=$(json "$out" "(o.viewers[0] && o.viewers[0].frames > 0) ? o.viewers[0].pullToFirstFrameMs : ''")
      [ -n "$ms" ] && break
    fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -z "$ms" ] && [ -n "${VELORAND_BENCH_DEBUG:-}" ]; then cat "$out" "$out.log" >&2; for l in "$work"/*/agent.log; do tail -n 20 "$l" >&2; done; fi
  echo "${ms:-timeout}"
}

summary() {  # label, then the times
  local label=$1; shift
  printf '%-26s %s ms\n' "$label" "$*"
}

report_source() {
  local name=$1; shift
  start_agent "$name" "$@"
  local rss0 thr0
  rss0=$(status "$agent_pid" VmRSS); thr0=$(status "$agent_pid" Threads)
  local times=()
  for _ in $(seq "$runs"); do times+=("$(pull_once)"); sleep 0.5; done
  summary "$name pull->first frame" "${times[*]}"
  # Viewer entries are dropped after their silence limit; measure a fan-out on top of what is left.
  sleep 1
  local rss1 thr1
  rss1=$(status "$agent_pid" VmRSS); thr1=$(status "$agent_pid" Threads)
  local out=$work/fanout-$name.json
  node "$root/tests/webrtc/viewer.js" --ws "ws://127.0.0.1:$sig_port/ws" --network mesh-a --password pw-a \
    --target "$node_id" --stream cam1 --out "$out" --count "$fanout" >"$out.log" 2>&1 &
  local vpid=$!
  for _ in $(seq 600); do
    [ -s "$out" ] && [ "$(json "$out" "o.viewers.filter(v => v.frames > 5).length")" -ge "$fanout" ] && break
    sleep 0.1
  done
  local decoding rss2 thr2
  decoding=$(json "$out" "o.viewers.filter(v => v.frames > 5).length")
  rss2=$(status "$agent_pid" VmRSS); thr2=$(status "$agent_pid" Threads)
  kill "$vpid" 2>/dev/null || true
  wait "$vpid" 2>/dev/null || true
  printf '%-26s before any viewer %d kB / %d threads; %d of %d viewers decoding: %d kB / %d threads\n' \
    "$name agent" "$rss0" "$thr0" "$decoding" "$fanout" "$rss2" "$thr2"
  awk -v a="$rss1" -v b="$rss2" -v c="$thr1" -v d="$thr2" -v n="$fanout" \
    'BEGIN {printf "%-26s %.0f kB and %.1f threads per viewer\n", "'"$name"' per viewer", (b - a) / n, (d - c) / n}'
  kill "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
}

echo "pull to first decoded frame, $runs pulls each (first WHEP pull dials upstream)"
report_source ivf VELORAND_EGRESS_TEST_IVF="$work/test.ivf"
report_source whep VELORAND_EGRESS_WHEP_BASE="http://127.0.0.1:$whep_port/"
