// A stand-in for the media server's HTTP control API on 127.0.0.1 (a free port): it lists the
// paths a test sets, records add and delete requests, and can be stopped, slowed down or made
// to answer garbage, so the agent's media server clients can be driven through every outcome.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velorand::testing {

class FakeMediaServer {
 public:
  struct Path {
    std::string name;
    bool ready = false;
    std::string sourceType;  // "rtspSource", "rtmpConn", ...; empty: no source object
  };
  struct Request {
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
  };
  enum class Mode {
    Normal,
    Slow,          // answers after the configured delay
    GarbageBody,   // 200 with a body that is not JSON
    GarbageBytes,  // bytes that are not HTTP, then closes
  };

  FakeMediaServer();  // listening once constructed
  ~FakeMediaServer();
  FakeMediaServer(const FakeMediaServer&) = delete;
  FakeMediaServer& operator=(const FakeMediaServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setPaths(std::vector<Path> paths);
  // Sets (or adds) one path's readiness and source type.
  void setPath(const Path& p);
  void removePath(const std::string& name);
  void setMode(Mode m, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Status for add requests (the path is still created when it is 2xx).
  void setAddStatus(int status);
  // Delete requests get bytes that are not HTTP (listing and adding still work).
  void setFailDeletes(bool on);

  std::vector<Request> requests() const;
  int listCount() const;
  // Stops listening; connections are refused afterwards.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace velorand::testing
