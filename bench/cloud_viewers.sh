#!/usr/bin/env bash
# Cloud viewers at the cap: 1, 8 and 32 viewers of ONE 1280x720 30 fps stream through the real
# agent as the cloud gateway, and what they cost it.
#
#   bench/cloud_viewers.sh [build dir]     (root: runs in a network namespace of its own)
#
# The agent joins the test signalling service (tests/cloud) and dials its source over WHEP from
# velorand-bench-whep (bench/whep_ivf_server.cpp), which plays a VP8 IVF file made here by
# ffmpeg (1280x720, 30 fps, 2.5 Mbit/s, a keyframe every 2 s) in a loop at the file's rate: the
# picture the gateway forwards is exactly that, whatever the load. Viewers are the Node WebRTC
# receivers of bench/cloud_viewers.js (the same wire protocol as tests/webrtc/viewer.js), at
# most 8 to a process, so that the receivers' own decoding is spread over several processes and
# cores instead of becoming the bottleneck. Nothing leaves the namespace.
#
# For each viewer count the agent is started afresh; once every viewer has decoded a frame and
# VELORAND_BENCH_SETTLE seconds have passed, a window of VELORAND_BENCH_WINDOW seconds measures:
#   agent CPU   utime+stime from /proc/<pid>/stat over the window, in % of one core: in all, per
#               viewer (in all less the agent's idle CPU before any pull, over the viewers) and
#               per stream (in all, over the one stream)
#   RSS         the agent's VmRSS at the end of the window
#   frames/s    per viewer, frames its receiver assembled from RTP (framesReceived of the
#               receiver's statistics; no picture is handed to JavaScript) between the viewer's
#               readings before and after the window: the least and the median over the
#               viewers; decoded frames beside them
#   switches/s  context switches of all the agent's threads (voluntary and not), a second: a
#               thread woken for every packet shows here
#   VELORAND_BENCH_COUNTS   viewer counts (default "1 8 32")
#   VELORAND_BENCH_WINDOW   measuring window, s (default 10)
#   VELORAND_BENCH_SETTLE   wait after the last viewer's first frame, s (default 3)
#   VELORAND_BENCH_PERF     a directory: the window is also recorded with perf record -g, one
#                           perf-<viewers>.data file per count (for perf report)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
counts=${VELORAND_BENCH_COUNTS:-1 8 32}
window=${VELORAND_BENCH_WINDOW:-10}
settle=${VELORAND_BENCH_SETTLE:-3}
per_process=8
# shellcheck source=bench/lib/cloud_gateway.bash
source "$root/bench/lib/cloud_gateway.bash"
enter_netns "$0" "$build"

whep_bin=$build/bench/velorand-bench-whep
for f in "$build/velorand" "$build/tools/velorand-fake-media" "$whep_bin"; do
  [ -x "$f" ] || { echo "build it first: $f"; exit 1; }
done
[ -d "$root/tests/webrtc/node_modules/@roamhq/wrtc" ] || { echo "run scripts/setup first (npm peers)"; exit 1; }

work=$(mktemp -d)
trap cleanup EXIT
start_services

ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 300 -c:v libvpx -g 60 \
  -deadline realtime -cpu-used 8 -b:v 2500k -maxrate 2500k -bufsize 2500k "$work/720p30.ivf"
probe=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height,r_frame_rate -of csv=p=0 "$work/720p30.ivf")
[ "$probe" = "1280,720,30/1" ] || { echo "the source is not 720p30: $probe"; exit 1; }
ivf_kbit=$(( $(stat -c %s "$work/720p30.ivf") * 8 / 10 / 1000 ))

"$whep_bin" -ivf "$work/720p30.ivf" -port-file "$work/bench-whep.port" 2>"$work/bench-whep.log" &
pids+=($!)
wait_file "$work/bench-whep.port"
whep_port=$(cat "$work/bench-whep.port")
hz=$(getconf CLK_TCK)

echo "cloud viewers of one 1280x720 30 fps VP8 stream (${ivf_kbit} kbit/s) through the agent; ${window} s window"
printf '%-8s %12s %12s %12s %10s %20s %20s %12s\n' viewers "agent CPU %" "per viewer" "per stream" "RSS MiB" \
  "frames/s min/med" "decoded min/med" "switches/s"

for n in $counts; do
  start_agent "n$n" VELORAND_EGRESS_WHEP_BASE="http://127.0.0.1:$whep_port/"
  # The agent's own CPU with nothing to serve, over a short window of its own.
  c0=$(cpu_ticks "$agent_pid"); sleep 2; c1=$(cpu_ticks "$agent_pid")
  idle=$(awk -v a="$c0" -v b="$c1" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) * 100 / hz / 2}')

  outs=()
  vpids=()
  left=$n
  p=0
  while [ "$left" -gt 0 ]; do
    k=$(( left < per_process ? left : per_process ))
    out=$work/n$n-viewers-$p.json
    node "$root/bench/cloud_viewers.js" --ws "ws://127.0.0.1:$sig_port/ws" --network mesh-a --password pw-a \
      --target "$node_id" --stream cam1 --out "$out" --count "$k" --prefix "p$p-" \
      --seconds $(( 90 + settle + window )) >"$out.log" 2>&1 &
    vpids+=($!)
    pids+=($!)
    outs+=("$out")
    left=$(( left - k ))
    p=$(( p + 1 ))
  done
  # Every viewer decodes a frame within a minute, or the round is reported as it stands.
  playing() {
    local total=0 f c
    for f in "${outs[@]}"; do
      [ -s "$f" ] || continue
      c=$(json "$f" "o.viewers.filter(v => v.t.firstFrame !== undefined).length")
      total=$(( total + c ))
    done
    echo "$total"
  }
  for _ in $(seq 600); do [ "$(playing)" -ge "$n" ] && break; sleep 0.1; done
  got=$(playing)
  sleep "$settle"

  snapshot() {  # every viewer's counters, one "name framesReceived framesDecoded statsAt" line each
    local f
    for f in "${outs[@]}"; do
      json "$f" "o.viewers.map(v => v.name + ' ' + v.framesReceived + ' ' + v.framesDecoded + ' ' + v.statsAt).join('\n')"
    done
  }
  snapshot >"$work/n$n-before"
  t0=$(date +%s.%N); a0=$(cpu_ticks "$agent_pid"); s0=$(ctx_switches "$agent_pid")
  if [ -n "${VELORAND_BENCH_PERF:-}" ]; then
    perf record -q -g -p "$agent_pid" -o "$VELORAND_BENCH_PERF/perf-$n.data" -- sleep "$window" 2>/dev/null
  else
    sleep "$window"
  fi
  # The viewers' reports are at most 500 ms old: read them after the next one is written.
  sleep 0.6
  a1=$(cpu_ticks "$agent_pid"); t1=$(date +%s.%N); s1=$(ctx_switches "$agent_pid")
  snapshot >"$work/n$n-after"
  rss=$(status "$agent_pid" VmRSS)

  # Each viewer's rate over the time between its own two readings.
  rates=$(join <(sort "$work/n$n-before") <(sort "$work/n$n-after") 2>/dev/null | awk '$7 > $4 {
    s = ($7 - $4) / 1000; printf "%.1f %.1f\n", ($5 - $2) / s, ($6 - $3) / s }')
  frames=$(echo "$rates" | awk '{print $1}' | sort -n | awk '{v[NR]=$1} END {if (NR) printf "%.1f / %.1f", v[1], v[int((NR+1)/2)]; else print "-"}')
  decoded=$(echo "$rates" | awk '{print $2}' | sort -n | awk '{v[NR]=$1} END {if (NR) printf "%.1f / %.1f", v[1], v[int((NR+1)/2)]; else print "-"}')
  awk -v n="$n" -v got="$got" -v a="$a0" -v b="$a1" -v t0="$t0" -v t1="$t1" -v hz="$hz" -v idle="$idle" \
      -v rss="$rss" -v fr="$frames" -v dec="$decoded" -v s0="$s0" -v s1="$s1" 'BEGIN {
    cpu = (b - a) * 100 / hz / (t1 - t0)
    label = (got < n) ? sprintf("%d (%d)", n, got) : n
    printf "%-8s %12.1f %12.2f %12.1f %10.1f %20s %20s %12.0f\n", label, cpu, (cpu - idle) / n, cpu, rss / 1024, fr, dec,
      (s1 - s0) / (t1 - t0) }'

  for v in "${vpids[@]}"; do kill "$v" 2>/dev/null || true; wait "$v" 2>/dev/null || true; done
  stop_agent
done
echo "(a count in parentheses: viewers that had decoded a frame when the window began, if not all)"
