#!/usr/bin/env bash
# What a big mesh costs each agent and the air between the nodes: the simulated mesh
# (scripts/sim-mesh -n N, every node in a network namespace of its own on one segment, real
# broadcast discovery) at 12, 50 and 100 nodes holding 2 streams each, on a clean segment and
# with 10 % loss and 50 ms delay on what each node hears (loss alone on a kernel without
# netem, where nftables drops the packets and no delay can be had; 50 ms is far below the
# 5 s between announcements, so it moves convergence by no more than that). For each it
# prints the time until every node has listed every stream (each at least once, and all at the
# same moment: a list shows what was heard in the last 15 s, so on a lossy segment a stream
# drops out of a list now and then), what each node sent and received (datagrams and bytes a
# second, from its link's counters, over a window after convergence), each agent's CPU share
# and RSS, how much of the other nodes' streams the lists held at moments polled after that
# window, and then the air time that discovery would take in a batman-adv mesh of that size
# against batman-adv's own OGM traffic.
#
#   bench/mesh_scale.sh [build dir]        (root)
#   VELORAND_BENCH_NODES    node counts (default "12 50 100")
#   VELORAND_BENCH_MEASURE  seconds each window lasts (default 30)
#   VELORAND_BENCH_REPORTS  a file the runs' report lines are appended to; with
#                           VELORAND_BENCH_NODES=none, the table of the lines already there
#
# The link counters hold whole Ethernet frames (discovery's UDP datagrams and a little ARP);
# nothing else crosses the segment during the window. The on-air figures are computed, not
# measured: batman-adv floods a broadcast (our discovery datagrams travel inside its broadcast
# packets, 28 bytes more) through the mesh, every node sends it on again, three times on a
# wireless interface; OGMs (B.A.T.M.A.N. IV, one a second from every node, each forwarded once
# by every other node) are 24 bytes with, here, 28 bytes of TVLVs (translation table of one
# VLAN, DAT, multicast); forwarded ones go out aggregated with those that arrived within the
# same 100 ms, up to 512 bytes a frame, each frame with a 14-byte Ethernet header.
# 802.11 headers and preambles come on top of both, per frame.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
nodes=${VELORAND_BENCH_NODES:-12 50 100}
measure=${VELORAND_BENCH_MEASURE:-30}
[ "$(id -u)" -eq 0 ] || [ "$nodes" = none ] || { echo "run as root: the simulated mesh makes network namespaces"; exit 1; }

impaired="--loss 10 --delay 50"
ns=vr-bench-$$
if ip netns add "$ns" 2>/dev/null; then
  ip netns exec "$ns" tc qdisc add dev lo root netem delay 0ms 2>/dev/null || {
    impaired="--loss 10"
    echo "mesh_scale: this kernel has no netem: the impaired runs lose 10 % without delay" >&2
  }
  ip netns delete "$ns"
fi

reports=()
if [ -n "${VELORAND_BENCH_REPORTS:-}" ] && [ -f "$VELORAND_BENCH_REPORTS" ]; then
  mapfile -t reports < <(grep '^sim-mesh-report ' "$VELORAND_BENCH_REPORTS")
fi
[ "$nodes" = none ] && nodes=""
for n in $nodes; do
  for impair in "" "$impaired"; do
    echo "== $n nodes, 2 streams each${impair:+, $impair}" >&2
    # shellcheck disable=SC2086 # impair is a list of options
    line=$("$root/scripts/sim-mesh" --build "$build" -n "$n" --streams 2 $impair --converge-only \
      --measure "$measure" --timeout 180 | tee -a /dev/stderr | grep '^sim-mesh-report ') ||
      { echo "mesh_scale: the mesh of $n nodes${impair:+ ($impair)} did not converge" >&2; exit 1; }
    reports+=("$line")
    [ -z "${VELORAND_BENCH_REPORTS:-}" ] || echo "$line" >>"$VELORAND_BENCH_REPORTS"
  done
done

printf '%s\n' "${reports[@]}" | awk '
  function v(key,   i, kv) {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) return kv[2]; }
    return "";
  }
  BEGIN {
    printf "\n%5s %-8s %14s %14s %14s %16s %16s %14s\n", "nodes", "link", "converged", "sent/node", "received/node",
      "agent CPU", "agent RSS", "lists hold";
    printf "%5s %-8s %14s %14s %14s %16s %16s %14s\n", "", "", "each / all, s", "dgrams/s B/s", "dgrams/s B/s",
      "% core (max)", "MiB (max)", "% (worst)";
  }
  {
    n = v("nodes"); link = v("loss") == 0 && v("delay") == 0 ? "clean" : v("loss") "%" (v("delay") > 0 ? " " v("delay") "ms" : " loss");
    printf "%5d %-8s %6s / %5s %5.1f %8d %5.1f %8d %7.2f (%5.2f) %7.1f (%5.1f) %6.2f (%5.2f)\n", n, link,
      v("converge_s"), v("together_s") == "none" ? "-" : v("together_s"), v("sent_pps"), v("sent_Bps"), v("recv_pps"),
      v("recv_Bps"), v("cpu_pct"), v("cpu_max_pct"), v("rss_mib"), v("rss_max_mib"), v("listed_pct"),
      v("listed_min_pct");
    if (link == "clean") { clean[n] = 1; pps[n] = v("sent_pps"); bps[n] = v("sent_Bps"); order[++m] = n; }
  }
  END {
    printf "\nOn the air of a batman-adv mesh of that size (computed from the clean runs):\n";
    printf "%5s %22s %22s %22s %8s\n", "nodes", "discovery, per node", "discovery, mesh-wide", "OGMs, mesh-wide",
      "ratio";
    printf "%5s %22s %22s %22s %8s\n", "", "frames/s    B/s", "frames/s    B/s", "frames/s    B/s", "bytes";
    for (i = 1; i <= m; i++) {
      n = order[i];
      # Every datagram of every node is sent again by every node, three times.
      size = bps[n] / pps[n] + 28;
      dframes = n * pps[n] * 3;  # what one node sends of all the discovery there is
      dbytes = dframes * size;
      # Each node sends its own OGM once a second (never aggregated) and forwards the n - 1
      # others, aggregated with those that arrive within the same 100 ms.
      ogm = 52; per = int(512 / ogm); fwd = (n - 1) / 10;
      oframes = 1 + (fwd < 1 ? n - 1 : 10 * int((fwd + per - 1) / per));
      obytes = n * ogm + oframes * 14;
      printf "%5d %9.0f %12.0f %9.0f %12.0f %9.0f %12.0f %7.1fx\n", n, dframes, dbytes, n * dframes, n * dbytes,
        n * oframes, n * obytes, dbytes / obytes;
    }
  }'
