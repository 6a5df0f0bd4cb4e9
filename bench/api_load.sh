#!/usr/bin/env bash
# Loads the running agent's API with wrk and compares it with nginx serving the same bytes.
#
#   bench/api_load.sh [build dir]      (needs wrk; nginx is optional)
#
# Starts one agent (-emu -mock, free ports on loopback), announces 200 streams through
# /api/announce, then runs wrk for a few seconds each against /api/streams, /api/info and a
# static file of the dashboard, and against nginx serving copies of the same three answers.
# Reports requests/s, p99 latency, the ratio to nginx, and the agent's RSS and thread count
# before and after the load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
agent_bin=$build/velorand
duration=${VELORAND_LOAD_SECONDS:-5}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
[ -x "$agent_bin" ] || { echo "build the agent first: $agent_bin"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http=$(free_port); https=$(free_port); udp=$(free_port); nginx_port=$(free_port)

(cd "$work" && exec env VELORAND_TLS_DIR="$work" VELORAND_MISSION_DIR="$work/missions" \
  VELORAND_SYSTEM_NAME_FILE="$work/name" VELORAND_MEDIA_API_URL="http://127.0.0.1:1" \
  "$agent_bin" -emu -mock -no-mdns -name loadnode -port "$http" -https-port "$https" -udp-port "$udp" \
  -ui-path "$root/ui" 2>"$work/agent.log") &
agent=$!
pids+=("$agent")
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$http/api/info" && break; sleep 0.1; done

for i in $(seq 200); do
  curl -s -o /dev/null -X POST -d "{\"id\":\"cam-$i\",\"sourceNode\":\"node-$((i % 7))\",\"sourceMac\":\"aa:bb:cc:dd:ee:$(printf %02x $((i % 256)))\"}" \
    "http://127.0.0.1:$http/api/announce"
done

usage() { awk '/^VmRSS/{rss=$2} END{printf "%d kB", rss}' "/proc/$agent/status"; printf ", %s threads" "$(ls "/proc/$agent/task" | wc -l)"; }
echo "agent before load: $(usage)"

# nginx serves byte-identical copies of the three answers.
mkdir -p "$work/www/api"
curl -s "http://127.0.0.1:$http/api/streams" >"$work/www/api/streams"
curl -s "http://127.0.0.1:$http/api/info" >"$work/www/api/info"
cp "$root/ui/index.html" "$work/www/index.html"
have_nginx=0
if command -v nginx >/dev/null; then
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 256; }
http {
  access_log off;
  default_type application/json;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  pids+=("$!")
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/api/info" && { have_nginx=1; break; }; sleep 0.1; done
fi

# One wrk run: prints "requests/s p99".
load() {
  wrk -t2 -c16 -d"${duration}s" --latency "$1" 2>/dev/null |
    awk '/Requests\/sec/{rps=$2} /^ +99%/{p99=$2} END{printf "%s %s", rps, p99}'
}

printf '%-14s %14s %10s %14s %10s %8s\n' target agent_req/s p99 nginx_req/s p99 ratio
# The dashboard is asked for as a browser does, at "/": the agent answers "/index.html" with a
# redirect to "./", while nginx would send the file there, so that row compared unlike answers.
for path in /api/streams /api/info /; do
  read -r a_rps a_p99 <<<"$(load "http://127.0.0.1:$http$path")"
  if ((have_nginx)); then
    read -r n_rps n_p99 <<<"$(load "http://127.0.0.1:$nginx_port$path")"
    ratio=$(awk -v a="$a_rps" -v n="$n_rps" 'BEGIN{ if (n > 0) printf "%.2f", a / n; else print "-" }')
  else
    n_rps=-; n_p99=-; ratio=-
  fi
  printf '%-14s %14s %10s %14s %10s %8s\n' "$path" "$a_rps" "$a_p99" "$n_rps" "$n_p99" "$ratio"
done
echo "agent after load:  $(usage)"
