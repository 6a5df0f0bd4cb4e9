// Brings a stream held by another node to this node: the single routing worker takes stream
// ids from the route-request and reroute queues and tells the local media server to pull the
// holder's RTSP stream; prepareStream is the hook that makes sure a remote stream is being
// pulled (and waits for it) before a local consumer such as the cloud egress reads it.
#pragma once

#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/threads.h"
#include "base/time.h"
#include "media/mediamtx_controller.h"
#include "mesh/mesh_watcher.h"
#include "registry/stream_registry.h"

namespace velorand {

struct RoutingOptions {
  bool emu = false;  // log the pull but send nothing to the media server
  Duration requeueDelay = std::chrono::seconds(2);
  // Re-queues waiting at once; a reroute beyond them is logged and dropped (each holds a thread
  // for the delay, and reroutes come from API clients).
  size_t maxPendingRequeues = 8;
};

class RoutingWorker {
 public:
  RoutingWorker(Channel<std::string>& requests, StreamRegistry& registry, MeshWatcher& watcher,
                const MediaMTXController& mtx, Channel<std::string>& reroutes, RoutingOptions opts = {});
  ~RoutingWorker();  // ends and joins pending re-queue tasks
  RoutingWorker(const RoutingWorker&) = delete;
  RoutingWorker& operator=(const RoutingWorker&) = delete;

  // Serves both queues, one request at a time, until st fires.
  void run(std::stop_token st);

  void handleRoute(const std::string& id);
  // Unwatch, delete the path and put the id back on the request queue after the delay,
  // without holding up the worker.
  void handleReroute(const std::string& id, std::stop_token st);

 private:
  Channel<std::string>& requests_;
  StreamRegistry& registry_;
  MeshWatcher& watcher_;
  const MediaMTXController& mtx_;
  Channel<std::string>& reroutes_;
  RoutingOptions opts_;

  ThreadGroup requeues_;  // last: its threads use everything above
};

struct PrepareOptions {
  Duration handoff = std::chrono::seconds(2);       // longest wait for the worker to take the id
  Duration readyTimeout = std::chrono::seconds(10);
  Duration poll = std::chrono::milliseconds(250);
};

class StreamPreparer {
 public:
  // lister: a media server controller of the preparer's own.
  StreamPreparer(const StreamRegistry& registry, std::string nodeName, Channel<std::string>& requests,
                 const PathInfoLister& lister, PrepareOptions opts = {});

  // Returns when the stream needs no pulling, when its path is ready, or when waiting timed out.
  void prepareStream(const std::string& id, std::stop_token st = {}) const;

 private:
  const StreamRegistry& registry_;
  std::string nodeName_;
  Channel<std::string>& requests_;
  const PathInfoLister& lister_;
  PrepareOptions opts_;
};

}  // namespace velorand
