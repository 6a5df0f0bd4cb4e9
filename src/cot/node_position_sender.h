// Puts the mesh's nodes on the local ATAK map: every period one position event per node that
// has a position, and in between at once for a node that appears or moves more than a few
// metres, so markers follow the nodes without a datagram per node every second.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/rare_log.h"
#include "base/time.h"
#include "cot/node_position_event.h"

namespace velorand {

struct NodePositionSenderOptions {
  Duration period = std::chrono::seconds(10);  // every node's event again
  Duration check = std::chrono::seconds(1);    // how often appearances and moves are looked for
  double moveMetres = 10;
  // Nodes followed at once; the rest of a longer list waits for a shorter one. Discovery's
  // registry bounds the list already: this keeps one tick's datagrams bounded whatever it holds.
  size_t maxNodes = 256;
  const Env* env = &Env::system();  // its clock: monotonic face for the period, wall face for the events
};

class NodePositionSender {
 public:
  using Source = std::function<std::vector<MeshNodePosition>()>;
  using Send = std::function<Result<>(std::string_view event)>;

  NodePositionSender(Source nodes, Send send, NodePositionSenderOptions opts = {});

  // One look at the nodes: returns how many events went out.
  size_t tick();
  // Ticks once per check interval until the stop signal, the first at once.
  void run(std::stop_token st);

 private:
  struct Sent {
    std::string key;
    double lat = 0, lon = 0;
  };
  Source nodes_;
  Send send_;
  const NodePositionSenderOptions opts_;
  MonoTime lastFull_{};
  // Where each node was last reported. A list searched in turn: it holds a mesh's nodes, and a
  // hash map's code is more than the routers' flash spares for it.
  std::vector<Sent> sent_;
  RareLog failedLog_;
};

}  // namespace velorand
