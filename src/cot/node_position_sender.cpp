/*
 * Turns a list of nodes into position events, one tick at a time. Each tick asks the source for
 * the nodes, compares them with the places kept from the tick before, sends those that are due and
 * replaces the kept list. The clock's monotonic time decides when a full round is due; its wall
 * time goes into the events.
 */
#include "cot/node_position_sender.h"

#include "base/log.h"
#include "base/periodic.h"

namespace velorand {

NodePositionSender::NodePositionSender(Source nodes, Send send, NodePositionSenderOptions opts)
    : nodes_(std::move(nodes)), send_(std::move(send)), opts_(std::move(opts)), failedLog_(*opts_.env->clock) {}

size_t NodePositionSender::tick() {
  const MonoTime now = opts_.env->clock->monotonic();
  const bool full = lastFull_ == MonoTime{} || now - lastFull_ >= opts_.period;
  if (full) lastFull_ = now;
  const Time wall = opts_.env->clock->now();

  std::vector<Sent> next;
  const auto in = [](const std::vector<Sent>& list, const std::string& key) {
    for (const Sent& s : list)
      if (s.key == key) return &s;
    return static_cast<const Sent*>(nullptr);
  };
  size_t sent = 0;
  for (const MeshNodePosition& n : nodes_()) {
    if (next.size() >= opts_.maxNodes) break;
    if (!hasPosition(n) || n.key.empty() || in(next, n.key)) continue;
    Sent at{n.key, n.lat, n.lon};
    const Sent* was = in(sent_, n.key);
    // With the default 10 m, a node creeping 6 m per tick is sent on the second tick, 12 m from
    // its kept place.
    const bool due = full || !was || fartherThan(opts_.moveMetres, was->lat, was->lon, n.lat, n.lon);
    if (due) {
      if (auto r = send_(nodePositionEvent(n, wall)); r) {
        ++sent;
      } else if (const size_t failed = failedLog_.note()) {
        logf("[AtakNodes] sending a node's position failed: {} ({} failed since the last report)", r.error().text,
             failed);
      }
    } else {
      at.lat = was->lat;  // moves are measured from where ATAK last saw the node
      at.lon = was->lon;
    }
    next.push_back(std::move(at));
  }
  // Nodes missing from this tick are forgotten here, so one that returns counts as new and is sent
  // at once.
  sent_ = std::move(next);
  return sent;
}

void NodePositionSender::run(std::stop_token st) {
  tick();
  runPeriodic(st, opts_.check, [this] { tick(); });
}

}  // namespace velorand
