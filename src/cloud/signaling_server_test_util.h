// Test side of tests/cloud/signaling_server.js: starts the Node signalling service (plain or
// TLS with a fresh self-signed certificate), drives it through its control endpoint and reads
// back what it and its viewers saw.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/http_client.h"
#include "base/json_reader.h"
#include "base/subprocess.h"
#include "testing/test_support.h"

namespace velorand::testing {

// The network, and its password, that the node and the viewers of these tests join.
inline constexpr const char* kTestNetwork = "mesh-net";
inline constexpr const char* kTestPassword = "s3cret";

// The string member key of v, or "" when v is no object or the member is missing or no string.
inline std::string jsonString(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const auto* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

class NodeSignalingServer {
 public:
  static std::filesystem::path dir() { return std::filesystem::path(VELORAND_SOURCE_DIR) / "tests" / "cloud"; }

  // Why the service cannot run here, or nullopt when it can.
  static std::optional<std::string> unavailable() {
    if (!runProcess({"node", "--version"})) return "node is not installed";
    if (!std::filesystem::exists(dir() / "node_modules" / "ws"))
      return "npm package ws missing: run npm ci --prefix " + dir().string();
    return std::nullopt;
  }

  ~NodeSignalingServer() {
    if (child_.running()) {
      child_.kill(SIGKILL);
      child_.wait();
    }
  }

  // Starts the service; with tls, also writes the certificate that clients must trust to caFile().
  void start(bool tls = false) {
    std::vector<std::string> argv = {"node", (dir() / "signaling_server.js").string(), "--portfile",
                                     (tmp_.path() / "ports.json").string()};
    if (tls) {
      caFile_ = (tmp_.path() / "cert.pem").string();
      std::string key = (tmp_.path() / "key.pem").string();
      auto r = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", key, "-out", caFile_, "-days", "1", "-subj", "/CN=velorand-test-service", "-addext",
                           "subjectAltName=IP:127.0.0.1"},
                          {.capture = RunOptions::Capture::Combined});
      ASSERT_TRUE(r) << "openssl: " << r.error().text;
      argv.insert(argv.end(), {"--cert", caFile_, "--key", key});
    }
    auto c = ChildProcess::start(argv, {.outputFile = (tmp_.path() / "server.log").string()});
    ASSERT_TRUE(c) << c.error().text;
    child_ = std::move(*c);
    auto portFile = tmp_.path() / "ports.json";
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(portFile); }, std::chrono::seconds(20)))
        << "signalling service did not start: " << log();
    std::ifstream f(portFile);
    std::string text{std::istreambuf_iterator<char>(f), {}};
    auto v = parseJSON(text);
    ASSERT_TRUE(v) << text;
    port_ = static_cast<int>(v->as_object().at("port").as_int64());
    ctlPort_ = static_cast<int>(v->as_object().at("ctl").as_int64());
  }

  std::string url(bool tls = false) const {
    return (tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_) + "/ws";
  }
  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }

  // Sends one control command; fails the test when the service answers with an error.
  boost::json::value ctl(const boost::json::object& cmd) {
    auto r = HTTPClient({.timeout = std::chrono::seconds(20)})
                 .post("http://127.0.0.1:" + std::to_string(ctlPort_) + "/ctl", "application/json",
                       boost::json::serialize(cmd));
    EXPECT_TRUE(r) << r.error().text;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    auto v = parseJSON(r->body);
    return v ? *v : boost::json::value();
  }

  boost::json::object state() {
    auto r = HTTPClient({.timeout = std::chrono::seconds(10)}).get("http://127.0.0.1:" + std::to_string(ctlPort_) + "/state");
    if (!r) return {};
    auto v = parseJSON(r->body, {.maxDepth = 64});
    return v && v->is_object() ? v->get_object() : boost::json::object();
  }

  // The record of one connection, or an empty object.
  boost::json::object conn(const std::string& id) {
    auto s = state();
    if (!s.contains("conns")) return {};
    for (const auto& c : s["conns"].as_array())
      if (c.as_object().at("id").as_string() == id) return c.as_object();
    return {};
  }
  boost::json::array received(const std::string& connID) {
    auto c = conn(connID);
    return c.contains("received") ? c["received"].as_array() : boost::json::array();
  }
  boost::json::array inbox(const std::string& viewer) {
    auto s = state();
    if (!s.contains("viewers")) return {};
    const auto* v = s["viewers"].as_object().if_contains(viewer);
    return v ? v->as_object().at("inbox").as_array() : boost::json::array();
  }

  // Adds a viewer of the network, the tests' own unless named; answers its network hash.
  std::string addViewer(const std::string& id, const std::string& network = kTestNetwork,
                        const std::string& password = kTestPassword) {
    auto r = ctl({{"cmd", "addViewer"}, {"id", id}, {"network", network}, {"password", password}});
    return r.is_object() && r.as_object().contains("hash") ? std::string(r.as_object().at("hash").as_string()) : "";
  }
  void viewerSend(const std::string& viewer, const std::string& target, const boost::json::object& payload,
                  boost::json::object extra = {}) {
    extra["cmd"] = "viewerSend";
    extra["viewer"] = viewer;
    extra["target"] = target;
    extra["payload"] = payload;
    ctl(extra);
  }
  void setMode(const boost::json::object& set) { ctl({{"cmd", "mode"}, {"set", set}}); }

  std::string log() const {
    std::ifstream f(tmp_.path() / "server.log");
    return {std::istreambuf_iterator<char>(f), {}};
  }

 private:
  TempDir tmp_;
  ChildProcess child_;
  std::string caFile_;
  int port_ = 0, ctlPort_ = 0;
};

}  // namespace velorand::testing
