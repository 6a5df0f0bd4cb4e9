// What the tests against real WebRTC peers share: the Node WHEP server of tests/webrtc, which
// publishes a synthetic track, and the network namespace they run in. As root the whole test
// process moves into a namespace of its own with one veth pair, so ICE never leaves the machine;
// elsewhere the tests that need it skip. Header-only; the including target defines
// VELORAND_SOURCE_DIR.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/http_client.h"
#include "base/json_reader.h"
#include "base/subprocess.h"
#include "testing/test_support.h"

namespace velorand::testing {

// Set by enterWebRTCTestNamespace(): whether this process has a namespace of its own, else why not.
inline bool gInNamespace = false;
inline std::string gNamespaceWhy = "not root: the WebRTC tests need a network namespace of their own";
// This process's end of the namespace's veth pair.
inline constexpr const char* kHostIP = "10.77.0.1";

inline std::filesystem::path peersDir() { return std::filesystem::path(VELORAND_SOURCE_DIR) / "tests" / "webrtc"; }

inline boost::json::object readJSONFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string text{std::istreambuf_iterator<char>(f), {}};
  auto v = parseJSON(text, {.maxDepth = 64});
  return v && v->is_object() ? v->get_object() : boost::json::object();
}

// The Node WHEP server (whep_server.js), steered and looked at through its control endpoints.
class WHEPServer {
 public:
  void start() {
    auto c = ChildProcess::start({"node", (peersDir() / "whep_server.js").string(), "--portfile",
                                  (tmp_.path() / "port.json").string()},
                                 {.outputFile = (tmp_.path() / "log").string()});
    ASSERT_TRUE(c) << c.error().text;
    child_ = std::move(*c);
    // The file may be seen before its content is.
    ASSERT_TRUE(waitUntil([&] { return readJSONFile(tmp_.path() / "port.json").contains("port"); },
                          std::chrono::seconds(20)))
        << "WHEP server did not start";
    port_ = static_cast<int>(readJSONFile(tmp_.path() / "port.json").at("port").as_int64());
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  boost::json::object state() {
    auto r = HTTPClient({.timeout = std::chrono::seconds(10)}).get(base() + "/state");
    if (!r) return {};
    auto v = parseJSON(r->body, {.maxDepth = 64});
    return v && v->is_object() ? v->get_object() : boost::json::object();
  }
  void ctl(const std::string& json) {
    auto r = HTTPClient({.timeout = std::chrono::seconds(10)}).post(base() + "/ctl", "application/json", json);
    ASSERT_TRUE(r) << r.error().text;
  }
  int64_t dials() {
    auto s = state();
    return s.contains("dials") ? s.at("dials").as_int64() : -1;
  }
  // The SDP of the last offer POSTed.
  std::string lastOffer() {
    auto s = state();
    return s.contains("offer") ? std::string(s.at("offer").as_string()) : "";
  }

 private:
  TempDir tmp_;
  ChildProcess child_;
  int port_ = 0;
};

// Call first in main, before any thread exists, so every thread and child of the test shares the
// namespace.
inline void enterWebRTCTestNamespace() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) != 0) {
      gNamespaceWhy = "unshare(CLONE_NEWNET) failed";
    } else {
      bool ok = true;
      for (auto argvCmd : std::vector<std::vector<std::string>>{
               {"ip", "link", "set", "lo", "up"},
               {"ip", "link", "add", "vr0", "type", "veth", "peer", "name", "vr1"},
               {"ip", "addr", "add", std::string(kHostIP) + "/24", "dev", "vr0"},
               {"ip", "link", "set", "vr1", "up"},
               {"ip", "link", "set", "vr0", "up"}}) {
        if (!runProcess(argvCmd)) ok = false;
      }
      gInNamespace = ok;
      if (!ok) gNamespaceWhy = "could not set up the test namespace with ip";
    }
  }
}

}  // namespace velorand::testing
