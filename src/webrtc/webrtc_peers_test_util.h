// What the tests against real WebRTC peers share: the Node WHEP server of tests/webrtc, which
// publishes a synthetic track, and the network namespace they run in. As root the whole test
// process moves into a namespace of its own with one veth pair, so ICE never leaves the machine;
// elsewhere the tests that need it skip. Header-only; the including target defines
// VELORAND_SOURCE_DIR.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/fd.h"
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

// A loopback listener that nobody serves: the kernel completes the handshakes and nothing reads,
// so a request sent to it hangs until its sender gives up.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), 8) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  // http://127.0.0.1:PORT
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Readable once a connection waits to be accepted.
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  int port_ = 0;
};

// Why the Node WebRTC peers cannot run here (no test namespace, no node, npm packages missing),
// or nullopt when they can.
inline std::optional<std::string> webrtcPeersUnavailable() {
  if (!gInNamespace) return gNamespaceWhy;
  if (!runProcess({"node", "--version"})) return "node is not installed";
  if (!std::filesystem::exists(peersDir() / "node_modules" / "@roamhq" / "wrtc"))
    return "npm packages missing: run npm ci --prefix " + peersDir().string();
  return std::nullopt;
}

// The main of a test binary whose tests talk to WebRTC peers: it enters the namespace before
// any thread exists, so every thread and child of the test shares it.
inline int runInWebRTCTestNamespace(int argc, char** argv) {
  enterWebRTCTestNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace velorand::testing
