// Test side of tests/p2p/peer.mjs, the js-libp2p gossip peer that the bridge's tests and the
// gossip benchmark run against: starts one peer process with a JSON configuration and reads
// back the JSON lines it writes. Header-only; the including target defines VELORAND_SOURCE_DIR.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/subprocess.h"

namespace velorand::testing {

// js-libp2p 2.x; peerDir("v1") is js-libp2p 1.x, whose Noise handshake names no stream muxer.
// Both run the same peer.mjs (v1/peer.mjs is a link to it).
inline std::filesystem::path jsPeerDir(std::string_view version = "") {
  auto dir = std::filesystem::path(VELORAND_SOURCE_DIR) / "tests" / "p2p";
  return version.empty() ? dir : dir / version;
}

// Whether the JS peers can run here; when not, *why says what is missing.
inline bool haveJs(std::string* why, std::string_view version = "") {
  if (!std::filesystem::exists(jsPeerDir(version) / "node_modules" / "libp2p")) {
    *why = jsPeerDir(version).string() + "/node_modules is missing (run npm ci there)";
    return false;
  }
  if (!runProcess({"node", "--version"})) {
    *why = "node is not installed";
    return false;
  }
  return true;
}

// A JSON array of strings, as the peer's "messages" setting takes them.
inline std::string jsonArray(const std::vector<std::string>& items) {
  JSONWriter w;
  w.beginArray();
  for (const auto& i : items) w.string(i);
  w.endArray();
  return w.take();
}

class JsGossipPeer {
 public:
  // Writes <dir>/<name>.json and starts the peer on it; its output goes to <dir>/<name>.out.
  // prefix runs the peer under another command (ip netns exec ...).
  JsGossipPeer(const std::filesystem::path& dir, const std::string& name, const std::string& configJSON,
               std::vector<std::string> prefix = {}, std::string_view version = "") {
    auto cfg = dir / (name + ".json");
    std::ofstream(cfg) << configJSON;
    log_ = dir / (name + ".out");
    std::vector<std::string> argv = std::move(prefix);
    // Modules are looked up beside the link, not beside the file it points at.
    argv.insert(argv.end(),
                {"node", "--preserve-symlinks-main", (jsPeerDir(version) / "peer.mjs").string(), cfg.string()});
    auto p = ChildProcess::start(argv, {.outputFile = log_.string()});
    if (p) proc_ = std::move(*p);
    else startError_ = p.error().text;
  }

  // Why the process did not start, or nullopt.
  const std::optional<std::string>& startError() const { return startError_; }

  std::vector<boost::json::object> events() const {
    std::vector<boost::json::object> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto v = parseJSON(line);
      if (v && v->is_object()) out.push_back(v->as_object());
    }
    return out;
  }
  size_t count(std::string_view key) const {
    size_t n = 0;
    for (auto& e : events()) n += e.contains(key);
    return n;
  }
  std::optional<boost::json::object> find(std::string_view key) const {
    for (auto& e : events())
      if (e.contains(key)) return e;
    return std::nullopt;
  }
  std::string output() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path log_;
  std::optional<std::string> startError_;
  ChildProcess proc_;
};

}  // namespace velorand::testing
