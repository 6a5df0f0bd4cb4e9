/*
 * Turns stream ids into pulls by the local media server. On one thread, run takes ids from two
 * queues: handleRoute looks the id up, settles the holder's address, has its RTSP URL added as a
 * path and only then starts a watch, while handleReroute removes both and sends the id back to the
 * request queue after a delay. The second pull thus uses the registry and mesh as they are by
 * then. prepareStream feeds the same queue and polls until the path is ready.
 */
#include "mesh/routing_worker.h"

#include "base/gotext.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/url.h"

namespace velorand {

RoutingWorker::RoutingWorker(Channel<std::string>& requests, StreamRegistry& registry, MeshWatcher& watcher,
                             const MediaMTXController& mtx, Channel<std::string>& reroutes, RoutingOptions opts)
    : requests_(requests),
      registry_(registry),
      watcher_(watcher),
      mtx_(mtx),
      reroutes_(reroutes),
      opts_(opts),
      requeues_("requeue", opts.maxPendingRequeues) {}

RoutingWorker::~RoutingWorker() { requeues_.stopAndJoin(); }

void RoutingWorker::run(std::stop_token st) {
  Select2<std::string, std::string> select(requests_, reroutes_);
  while (auto got = select.recv(st)) {
    // The index follows the order of the arguments to select, 0 for requests_; both queues carry
    // strings, so the compiler would not notice a swap.
    if (got->index() == 0)
      handleRoute(std::get<0>(*got));
    else
      handleReroute(std::get<1>(*got), st);
  }
}

void RoutingWorker::handleRoute(const std::string& id) {
  StreamPtr rec = registry_.get(id);
  if (!rec) {
    logf("[ROUTING] Stream {} not found in registry", id);
    return;
  }
  if (rec->sourceNode == kHolderSelf) {
    logf("[ROUTING] Stream {} is local, ignoring pull request", id);
    return;
  }
  // The id came from a discovery datagram: escaped, no "?", "#", "%" or blank in it moves the pull
  // to another path or host, and an id with an empty, "." or ".." segment names no path at all.
  const auto path = escapePathName(id);
  if (!path) {
    logf("[ROUTING] Stream {} names no media server path, not pulled", quote(id));
    return;
  }
  logf("[ROUTING] Attempting to route {} from {} ({})", id, rec->sourceNode, rec->sourceMAC);

  std::string addr = rec->sourceIP;
  int64_t tq = rec->tq;
  // A recorded address wins. Otherwise the MAC is tried, then the node name, which may itself be
  // an address, and tq comes from the hop instead of the record.
  if (addr.empty()) {
    auto hop = watcher_.getBestNextHop(rec->sourceMAC);
    if (!hop) {
      logf("[ROUTING] Failed to get next hop for {}: {}", rec->sourceMAC, hop.error().text);
      hop = watcher_.getBestNextHop(rec->sourceNode);
    }
    if (hop) {
      addr = watcher_.resolveMACtoIP(hop->nextHop).value_or("");
      tq = hop->tq;
    }
  }
  if (addr.empty()) {
    logf("[ROUTING] CRITICAL: Could not resolve IP for stream {}", id);
    return;
  }
  const std::string source = "rtsp://" + addr + ":8554/" + *path;
  logf("[ROUTING] Pulling {} from {}", id, source);
  if (!opts_.emu) {
    if (auto r = mtx_.addPath(id, source); !r) {
      logf("[ROUTING] MediaMTX AddPath failed: {}", r.error().text);
      return;
    }
  }
  // Reached only once the add succeeded or emu skipped it, so a refused pull leaves no watch
  // behind.
  watcher_.watch(id, rec->sourceMAC.empty() ? rec->sourceNode : rec->sourceMAC, tq);
  logf("Successfully routed and pulled stream {}", id);
}

void RoutingWorker::handleReroute(const std::string& id, std::stop_token st) {
  logf("[ROUTING] Rerouting stream {} (unwatch + delete MediaMTX path + requeue)", id);
  watcher_.unwatch(id);
  (void)mtx_.deletePath(id);

  // run is what empties requests_, so sending from here would block the thread that has to take
  // the id. id and st are copied because the task outlives this call.
  auto started = requeues_.spawn([this, id, st](std::stop_token own) {
    // Ends with the worker's stop signal or when the worker itself goes away.
    std::stop_source both;
    std::stop_callback a(st, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    if (sleepFor(both.get_token(), opts_.requeueDelay)) requests_.send(id, both.get_token());
  });
  if (!started) logf("[ROUTING] {} not re-queued: {}", id, started.error().text);
}

StreamPreparer::StreamPreparer(const StreamRegistry& registry, std::string nodeName, Channel<std::string>& requests,
                               const PathInfoLister& lister, PrepareOptions opts)
    : registry_(registry), nodeName_(std::move(nodeName)), requests_(requests), lister_(lister), opts_(opts) {}

void StreamPreparer::prepareStream(const std::string& id, std::stop_token st) const {
  StreamPtr rec = registry_.get(id);
  if (!rec || rec->sourceNode == kHolderSelf || rec->sourceNode == nodeName_) return;
  // A missed hand-off does not end the call, as an earlier request may still bring the path up.
  // With the defaults the two waits add up to about 12 seconds.
  if (!requests_.sendFor(id, opts_.handoff, st)) logf("[CloudEgress] routing busy; {} not requested", id);
  if (!waitPathReady(lister_, id, opts_.readyTimeout, opts_.poll, st))
    logf("[CloudEgress] {} from {} not ready after {}", id, rec->sourceNode, formatDuration(opts_.readyTimeout));
}

}  // namespace velorand
