// A test fixture for driving the API's endpoints in-process: the shared state the server
// steers, a fake clock, a private audit log, recorded commands and a fake interface list; a
// stand-in routing worker that takes what the endpoints queue. Also the check of which of a
// group's routes run on the server's workers.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "api/recording_writer_test_util.h"
#include "testing/test_support.h"

#include <gtest/gtest.h>

namespace velorand::testing {

struct EndpointFixture {
  TempDir dir;
  FakeClock clock;
  StreamRegistry registry{clock};
  MeshWatcher watcher;
  GPSData gps{clock};
  BatteryData battery{clock};
  Channel<std::string> req, reroute;
  AuditBuffer audit{clock};
  MeshHistory history{clock};
  std::stop_source stop;

  std::mutex mu;
  std::vector<std::vector<std::string>> commands;  // every command the server ran
  // Answers for commands by program name; a missing entry fails with "exit status 1".
  std::function<Result<RunResult>(const std::vector<std::string>&)> answer;
  std::vector<NetInterface> interfaces;

  Env env = Env::system();  // what the fixture fakes of the machine; outlives the server
  APIServerOptions opts;
  std::unique_ptr<APIServer> server;
  HTTPHandler handler;

  explicit EndpointFixture(std::function<void(APIServerOptions&)> tweak = nullptr,
                           MeshWatcherOptions watcherOpts = MeshWatcherOptions{.mock = true},
                           ProcessGovernor* governor = nullptr)
      : watcher(std::move(watcherOpts)) {
    opts.nodeName = "n1";
    opts.uiPath = "";
    opts.streams.networkName = "default";
    opts.streams.networkPass = "startpass";
    opts.streams.defaultNetworkPass = "defaultpass";
    opts.nodeNameFile = dir.path() / "node_name.txt";
    opts.systemNameFile = dir.path() / "velorand_name";
    opts.streams.networkConfigFile = dir.path() / "network_config.json";
    opts.cameras.finder.arpPath = (dir.path() / "arp").string();
    opts.cameras.finder.leasePaths = {(dir.path() / "dhcp.leases").string(), (dir.path() / "dnsmasq.leases").string()};
    opts.diagnostics.serviceControl.delay = std::chrono::milliseconds(1);
    if (tweak) tweak(opts);
    APIServerDeps deps{{registry, watcher, governor, gps, battery, req}, reroute, nullptr};
    deps.stop = stop.get_token();
    deps.history = &history;
    env.clock = &clock;
    env.audit = &audit;
    env.run = [this](const std::vector<std::string>& argv, const RunOptions&, RunResult*) -> Result<RunResult> {
      {
        std::lock_guard l(mu);
        commands.push_back(argv);
      }
      if (answer) return answer(argv);
      return fail("exit status 1");
    };
    env.interfaces = [this]() -> Result<std::vector<NetInterface>> { return interfaces; };
    deps.env = &env;
    server = std::make_unique<APIServer>(std::move(deps), opts);
    handler = server->handler();
  }
  ~EndpointFixture() { stop.request_stop(); }

  RecordingWriter call(http::verb method, const std::string& target, std::string body = "") {
    RecordingWriter w;
    IncomingRequest r = makeRequest(method, target);
    r.msg.body() = std::move(body);
    handler(w, r);
    return w;
  }
  RecordingWriter get(const std::string& target) { return call(http::verb::get, target); }
  RecordingWriter post(const std::string& target, std::string body) { return call(http::verb::post, target, std::move(body)); }

  std::vector<std::vector<std::string>> ranCommands() {
    std::lock_guard l(mu);
    return commands;
  }
};

// Drains the fixture's two queues as the routing worker would. It takes a value and records it
// under the same lock that takenCount() reads, so once a request's answer is back, what it
// queued is already counted and the next case's baseline cannot move under it.
struct RoutingStandIn {
  EndpointFixture& f;
  std::mutex mu;
  std::vector<std::string> taken;
  std::shared_ptr<detail::Waker> waker = [this] {
    auto w = std::make_shared<detail::Waker>();
    f.req.attach(w);
    f.reroute.attach(w);
    return w;
  }();
  std::jthread worker{[this](std::stop_token st) { drain(st); }};

  explicit RoutingStandIn(EndpointFixture& fixture) : f(fixture) {}
  ~RoutingStandIn() {
    worker.request_stop();
    worker.join();
    f.req.attach(nullptr);
    f.reroute.attach(nullptr);
  }
  RoutingStandIn(const RoutingStandIn&) = delete;
  RoutingStandIn& operator=(const RoutingStandIn&) = delete;

  size_t takenCount() {
    std::lock_guard l(mu);
    return taken.size();
  }

 private:
  void drain(std::stop_token st) {
    while (!st.stop_requested()) {
      uint64_t gen;
      {
        std::lock_guard l(waker->mu);
        gen = waker->generation;
      }
      {
        std::lock_guard l(mu);
        for (auto* ch : {&f.req, &f.reroute})
          while (auto id = ch->tryRecv()) taken.push_back(*id);
      }
      std::unique_lock l(waker->mu);
      waker->cv.wait(l, st, [&] { return waker->generation != gen; });
    }
  }
};

// Whether a GET and a POST to a route may block, and so run on the server's workers.
struct RouteBlocking {
  const char* path;
  bool get;
  bool post;
};

inline void expectBlocking(const Router& router, std::initializer_list<RouteBlocking> routes) {
  for (const auto& c : routes) {
    EXPECT_EQ(router.mayBlock(makeRequest(http::verb::get, c.path)), c.get) << "GET " << c.path;
    EXPECT_EQ(router.mayBlock(makeRequest(http::verb::post, c.path)), c.post) << "POST " << c.path;
  }
}

}  // namespace velorand::testing
