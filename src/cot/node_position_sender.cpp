#include "cot/node_position_sender.h"

#include "base/log.h"
#include "base/periodic.h"

namespace velorand {

NodePositionSender::NodePositionSender(Source nodes, Send send, NodePositionSenderOptions opts)
    : nodes_(std::move(nodes)), send_(std::move(send)), opts_(std::move(opts)), failedLog_(*opts_.clock) {}

size_t NodePositionSender::tick() {
  const MonoTime now = opts_.clock->monotonic();
  const bool full = lastFull_ == MonoTime{} || now - lastFull_ >= opts_.period;
  if (full) lastFull_ = now;
  const Time wall = opts_.clock->now();

  std::unordered_map<std::string, Sent> next;
  size_t sent = 0;
  for (const MeshNodePosition& n : nodes_()) {
    if (next.size() >= opts_.maxNodes) break;
    if (!hasPosition(n) || n.key.empty() || next.contains(n.key)) continue;
    Sent at{n.lat, n.lon};
    const auto was = sent_.find(n.key);
    const bool due = full || was == sent_.end() ||
                     distanceMetres(was->second.lat, was->second.lon, n.lat, n.lon) > opts_.moveMetres;
    if (due) {
      if (auto r = send_(nodePositionEvent(n, wall)); r) {
        ++sent;
      } else if (const size_t failed = failedLog_.note()) {
        logf("[AtakNodes] sending a node's position failed: {} ({} failed since the last report)", r.error().text,
             failed);
      }
    } else {
      at = was->second;  // moves are measured from where ATAK last saw the node
    }
    next.emplace(n.key, at);
  }
  sent_ = std::move(next);
  return sent;
}

void NodePositionSender::run(std::stop_token st) {
  tick();
  runPeriodic(st, opts_.check, [this] { tick(); });
}

}  // namespace velorand
