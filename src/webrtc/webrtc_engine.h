// The process's WebRTC runtime: initialises GStreamer once, checks that the elements every
// peer connection needs are installed, and runs the one GLib main loop thread on which
// pipelines are torn down (never on GStreamer's own streaming or signalling threads).
// Peer connections, tracks and media sources hold a shared reference to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/threads.h"
#include "webrtc/ice_host_cache.h"

namespace velorand {

class WebRTCEngine : public std::enable_shared_from_this<WebRTCEngine> {
 public:
  // Fails with a text naming the missing element when a needed plugin is not installed.
  static Result<std::shared_ptr<WebRTCEngine>> create();
  ~WebRTCEngine();
  WebRTCEngine(const WebRTCEngine&) = delete;
  WebRTCEngine& operator=(const WebRTCEngine&) = delete;

  // Runs fn on the main loop thread (later, in posting order).
  void post(std::function<void()> fn);
  // Runs fn on the main loop thread every period until it answers false.
  void every(std::chrono::milliseconds period, std::function<bool()> fn);
  bool onLoopThread() const { return std::this_thread::get_id() == loopThreadID_; }
  // Addresses of the ICE servers' host names, shared by every connection of the process.
  ICEHostCache& iceHosts() { return *iceHosts_; }

  struct Loop;

 private:
  WebRTCEngine() = default;
  std::shared_ptr<Loop> loop_;
  std::unique_ptr<ICEHostCache> iceHosts_ = std::make_unique<ICEHostCache>();
  Thread thread_;
  std::thread::id loopThreadID_;
};

}  // namespace velorand
