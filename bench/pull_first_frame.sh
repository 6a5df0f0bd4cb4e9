#!/usr/bin/env bash
# Time from a cloud viewer's pull to its first decoded frame, through the real agent acting as
# the cloud gateway, for the synthetic IVF source and for a WHEP source; where that time goes;
# and what each viewer costs the agent in resident memory and threads.
#
#   bench/pull_first_frame.sh [build dir]     (root: runs in a network namespace of its own)
#
# The agent joins the test signalling service (tests/cloud), its streams come from the stand-in
# media server, the WHEP source is the fixture of tests/webrtc (a live encoder, which answers a
# keyframe request at once as a media server does), viewers are the Node WebRTC receivers of
# bench/cloud_viewers.js (one process each, so each pull also pays for a new signalling
# connection, as a browser's does; the clock starts when the pull goes out). Nothing leaves the
# namespace.
#   first viewer  the first pull of a stream whose source is ready on the media server, with
#                 nobody watching it through the agent: the agent dials upstream. The agent is
#                 started afresh for each such pull.
#   later viewer  a pull of a stream someone already watches through the agent.
# The agent runs with -debug: its [PullTrace] lines time each stage of a pull on its monotonic
# clock (from the pull's arrival; a dial's from its start), and the viewers time theirs from the
# pull; the medians of both are printed after the totals.
#   VELORAND_BENCH_RUNS   pulls of each kind per source (default 6)
#   VELORAND_BENCH_FANOUT viewers for the per-viewer cost (default 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${VELORAND_BENCH_RUNS:-6}
fanout=${VELORAND_BENCH_FANOUT:-10}
# shellcheck source=bench/lib/cloud_gateway.bash
source "$root/bench/lib/cloud_gateway.bash"
enter_netns "$0" "$build"

for f in "$build/velorand" "$build/tools/velorand-fake-media"; do [ -x "$f" ] || { echo "build it first: $f"; exit 1; }; done
[ -d "$root/tests/webrtc/node_modules/@roamhq/wrtc" ] || { echo "run scripts/setup first (npm peers)"; exit 1; }

work=$(mktemp -d)
trap cleanup EXIT
start_services
node "$root/tests/webrtc/whep_server.js" --portfile "$work/whep.json" >"$work/whep.log" 2>&1 &
pids+=($!)
wait_file "$work/whep.json"
whep_port=$(json "$work/whep.json" o.port)
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=15 -frames:v 150 -c:v libvpx -g 30 \
  -deadline realtime -b:v 300k "$work/test.ivf"

# One viewer pulls cam1; prints its pull-to-first-frame time in ms and keeps its stage times
# in $work/stages-<kind>.
pull_once() {
  local kind=$1 out=$work/viewer-$RANDOM.json
  node "$root/bench/cloud_viewers.js" --ws "ws://127.0.0.1:$sig_port/ws" --network mesh-a --password pw-a \
    --target "$node_id" --stream cam1 --out "$out" --seconds 40 >"$out.log" 2>&1 &
  local pid=$!
  local ms=""
  for _ in $(seq 300); do
    if [ -s "$out" ]; then
      ms=$(json "$out" "(o.viewers[0] && o.viewers[0].t.firstFrame !== undefined) ? Math.round(o.viewers[0].t.firstFrame) : ''")
      [ -n "$ms" ] && break
    fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -n "$ms" ]; then
    json "$out" "Object.entries(o.viewers[0].t).map(([k, v]) => 'viewer ' + k + ' ' + Math.round(v)).join('\n')" \
      >>"$work/stages-$kind"
  elif [ -n "${VELORAND_BENCH_DEBUG:-}" ]; then
    cat "$out" "$out.log" >&2; for l in "$work"/*/agent.log; do tail -n 20 "$l" >&2; done
  fi
  echo "${ms:-timeout}"
}

# The agent's [PullTrace] lines since line $2 of its log, as "agent <stage> <ms>" lines.
agent_stages() {
  tail -n +"$(( $2 + 1 ))" "$1" | { grep -a '\[PullTrace\]' || true; } | sed -E 's/.*\[PullTrace\] (viewer|dial) [^ ]+ (.*) \+([0-9]+) ms$/\1: \2|\3/' |
    awk -F'|' '{ gsub(/ /, "_", $1); print "agent " $1 " " $2 }'
}

# The median of each stage in a stages file, in the order stages first appear.
stage_medians() {
  awk '{ k = $1 " " $2; if (!(k in n)) order[++m] = k; v[k, ++n[k]] = $3 }
    END { for (i = 1; i <= m; i++) { k = order[i]; c = n[k]
            for (a = 1; a <= c; a++) s[a] = v[k, a]
            for (a = 1; a <= c; a++) for (b = a + 1; b <= c; b++) if (s[b] < s[a]) { t = s[a]; s[a] = s[b]; s[b] = t }
            med = (c % 2) ? s[(c + 1) / 2] : (s[c / 2] + s[c / 2 + 1]) / 2
            printf "    %-58s %6.0f ms  (%d..%d)\n", k, med, s[1], s[c] } }' "$1" | sed 's/_/ /g'
}

report_source() {
  local name=$1; shift
  : >"$work/stages-$name-first"; : >"$work/stages-$name-later"
  local first=() later=() lines ms
  for i in $(seq "$runs"); do
    start_agent "$name-$i" "$@"
    local log=$work/$name-$i/agent.log
    lines=$(wc -l <"$log")
    ms=$(pull_once "$name-first"); first+=("$ms")
    agent_stages "$log" "$lines" >>"$work/stages-$name-first"
    sleep 0.5
    lines=$(wc -l <"$log")
    ms=$(pull_once "$name-later"); later+=("$ms")
    agent_stages "$log" "$lines" >>"$work/stages-$name-later"
    if [ "$i" -lt "$runs" ]; then stop_agent; fi
  done
  printf '%-26s %s ms: %s\n' "$name first viewer" "$(median_spread "${first[@]}")" "${first[*]}"
  printf '%-26s %s ms: %s\n' "$name later viewer" "$(median_spread "${later[@]}")" "${later[*]}"
  echo "  stages of a first viewer's pull (median, range):"
  stage_medians "$work/stages-$name-first"
  echo "  stages of a later viewer's pull:"
  stage_medians "$work/stages-$name-later"

  # Viewer entries are dropped after their silence limit; measure a fan-out on top of what is left.
  sleep 1
  local rss1 thr1
  rss1=$(status "$agent_pid" VmRSS); thr1=$(status "$agent_pid" Threads)
  local out=$work/fanout-$name.json
  node "$root/bench/cloud_viewers.js" --ws "ws://127.0.0.1:$sig_port/ws" --network mesh-a --password pw-a \
    --target "$node_id" --stream cam1 --out "$out" --count "$fanout" --seconds 90 >"$out.log" 2>&1 &
  local vpid=$!
  for _ in $(seq 600); do
    [ -s "$out" ] && [ "$(json "$out" "o.viewers.filter(v => v.framesDecoded > 5).length")" -ge "$fanout" ] && break
    sleep 0.1
  done
  local decoding rss2 thr2
  decoding=$(json "$out" "o.viewers.filter(v => v.framesDecoded > 5).length")
  rss2=$(status "$agent_pid" VmRSS); thr2=$(status "$agent_pid" Threads)
  kill "$vpid" 2>/dev/null || true
  wait "$vpid" 2>/dev/null || true
  printf '%-26s %d of %d viewers decoding: %d kB / %d threads\n' "$name agent" "$decoding" "$fanout" "$rss2" "$thr2"
  awk -v a="$rss1" -v b="$rss2" -v c="$thr1" -v d="$thr2" -v n="$fanout" \
    'BEGIN {printf "%-26s %.0f kB and %.1f threads per viewer\n", "'"$name"' per viewer", (b - a) / n, (d - c) / n}'
  stop_agent
}

echo "pull to first decoded frame, $runs pulls of each kind per source"
agent_flags=-debug
report_source ivf VELORAND_EGRESS_TEST_IVF="$work/test.ivf"
report_source whep VELORAND_EGRESS_WHEP_BASE="http://127.0.0.1:$whep_port/"
