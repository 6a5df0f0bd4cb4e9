# Shared by the cloud gateway benchmarks (pull_first_frame.sh, cloud_viewers.sh): a network
# namespace of their own, the test signalling service, the stand-in media server and the real
# agent as the cloud gateway. Source it from a script that has set root, build and work.
# VELORAND_BENCH_AGENT runs another agent binary than the build directory's (a before/after).

# Re-runs the calling script in a new network namespace (root only); nothing leaves it.
enter_netns() {
  if [ "${VELORAND_BENCH_IN_NETNS:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "run as root: the benchmark makes a network namespace of its own"; exit 1; }
    exec env VELORAND_BENCH_IN_NETNS=1 unshare --net "$@"
  fi
  ip link set lo up
  # A second interface, so the agent has a non-loopback address to announce.
  ip link add vr0 type veth peer name vr1
  ip addr add 10.77.0.1/24 dev vr0
  ip link set vr1 up
  ip link set vr0 up
}

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

json() { node -e "const o=JSON.parse(require('fs').readFileSync(process.argv[1]));console.log(eval(process.argv[2]))" "$@"; }
wait_file() { for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.1; done; echo "timed out waiting for $1"; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
status() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Context switches of all of a process's threads so far (threads that ended are not counted).
ctx_switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {print s + 0}'; }

# Starts the signalling service and the stand-in media server (stream cam1); sets sig_port, ctl_port.
start_services() {
  node "$root/tests/cloud/signaling_server.js" --portfile "$work/sig.json" >"$work/sig.log" 2>&1 &
  pids+=($!)
  "$build/tools/velorand-fake-media" -stream cam1 -port-file "$work/media.port" 2>"$work/media.log" &
  pids+=($!)
  wait_file "$work/sig.json"
  wait_file "$work/media.port"
  sig_port=$(json "$work/sig.json" o.port)
  ctl_port=$(json "$work/sig.json" o.ctl)
}

# Starts the agent as the cloud gateway with one media source (the environment given);
# waits until its bridge is up and it holds cam1; sets agent_pid and node_id. agent_flags, when
# set, are more of the agent's flags.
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
    "${VELORAND_BENCH_AGENT:-$build/velorand}" -mock -no-mdns -name gw1 -network-name mesh-a -network-pass pw-a -port "$http" \
    -https-port "$(free_port)" -udp-port "$(free_port)" -ui-path "" ${agent_flags:-} 2>"$work/$name/agent.log") &
  agent_pid=$!
  pids+=("$agent_pid")
  for _ in $(seq 300); do grep -q "media bridge active" "$work/$name/agent.log" && break; sleep 0.1; done
  grep -q "media bridge active" "$work/$name/agent.log" || { echo "the agent's media bridge did not start:"; cat "$work/$name/agent.log"; exit 1; }
  # Pulls are only served for streams the agent holds: wait until it has learnt cam1.
  for _ in $(seq 300); do curl -s "http://127.0.0.1:$http/api/streams" | grep -q '"cam1"' && break; sleep 0.1; done
  # The agent's own connection is the newest of the network's.
  for _ in $(seq 100); do
    curl -s "http://127.0.0.1:$ctl_port/state" >"$work/state.json"
    node_id=$(json "$work/state.json" "o.conns.filter(c => c.open && c.network).map(c => c.id).pop() || ''")
    [ -n "$node_id" ] && break
    sleep 0.1
  done
}

stop_agent() {
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
}

# Median and spread (min..max) of numbers given as arguments.
median_spread() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {
    if (NR == 0) { print "none"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %g (%g..%g, %d runs)", m, v[1], v[NR], NR }'
}
