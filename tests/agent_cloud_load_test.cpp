// The real agent serving cloud viewers under hostile pulls, as the routers run it: under the
// 32-bit routers' address-space limit (2 GiB), in a network namespace the test makes itself
// (ICE never leaves it), with a live WHEP upstream (a Node WHEP server), the Node signalling
// service and Node WebRTC viewers. 200 pulls with distinct forged requester ids must leave it
// running with at most the viewer cap of pipelines; a real viewer plays afterwards; and once
// every viewer has gone its threads and memory come back to where they were.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "base/http_client.h"
#include "base/json_reader.h"
#include "cloud/signaling_server_test_util.h"
#include "testing/fake_media_server.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

bool gInNamespace = false;
std::string gNamespaceWhy = "not root: the test needs a network namespace of its own";

std::filesystem::path peersDir() { return std::filesystem::path(VELORAND_SOURCE_DIR) / "tests" / "webrtc"; }

boost::json::object readJSONFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string text{std::istreambuf_iterator<char>(f), {}};
  auto v = parseJSON(text, {.maxDepth = 64});
  return v && v->is_object() ? v->get_object() : boost::json::object();
}

// One field of /proc/<pid>/status in kB (or a count), -1 when unreadable.
long statusOf(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// "name x count" of the process's threads, grouped by the name without its digits.
std::string threadKinds(pid_t pid) {
  std::map<std::string, int> n;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream f(it->path() / "comm");
    std::string name;
    std::getline(f, name);
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }), name.end());
    n[name]++;
  }
  std::string out;
  for (auto& [k, v] : n) out += k + " x" + std::to_string(v) + "; ";
  return out;
}

struct Footprint {
  long threads, rssKB, vmKB, anonKB, fileKB;
};
Footprint footprintOf(pid_t pid) {
  return {statusOf(pid, "Threads"), statusOf(pid, "VmRSS"), statusOf(pid, "VmSize"), statusOf(pid, "RssAnon"),
          statusOf(pid, "RssFile")};
}

class NodeScript {
 public:
  // "{dir}" in an argument stands for the script's own temporary directory.
  explicit NodeScript(std::vector<std::string> argv) {
    for (auto& a : argv)
      if (auto p = a.find("{dir}"); p != std::string::npos) a.replace(p, 5, tmp_.path().string());
    argv.insert(argv.begin(), "node");
    auto c = ChildProcess::start(argv, {.outputFile = (tmp_.path() / "log").string()});
    if (c) child_ = std::move(*c);
  }
  ~NodeScript() {
    if (child_.running()) {
      child_.kill(SIGKILL);
      child_.wait();
    }
  }
  void kill() {
    if (child_.running()) {
      child_.kill(SIGKILL);
      child_.wait();
    }
  }
  const testing::TempDir& dir() const { return tmp_; }

 private:
  testing::TempDir tmp_;
  ChildProcess child_;
};

// A Node viewer process: count viewers, each decoding holdFrames frames per cycle.
class Viewers : public NodeScript {
 public:
  Viewers(const std::string& ws, const std::string& target, std::vector<std::string> extra = {})
      : NodeScript(args(ws, target, std::move(extra))) {}
  boost::json::object state() const { return readJSONFile(dir().path() / "state.json"); }
  int64_t minFrames() const {
    auto s = state();
    if (!s.contains("viewers") || s["viewers"].as_array().empty()) return 0;
    int64_t m = INT64_MAX;
    for (auto& v : s["viewers"].as_array()) m = std::min(m, v.as_object().at("frames").as_int64());
    return m;
  }

 private:
  static std::vector<std::string> args(const std::string& ws, const std::string& target,
                                       std::vector<std::string> extra) {
    std::vector<std::string> a = {(peersDir() / "viewer.js").string(), "--ws", ws, "--network", "ops", "--password",
                                  "pw-ops", "--target", target, "--stream", "cam1", "--out", "{dir}/state.json"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

TEST(AgentCloudUnderLoad, ForgedPullsAreCappedAndMemoryComesBackAfterViewersLeave) {
  if (!gInNamespace) GTEST_SKIP() << gNamespaceWhy;
  if (auto why = testing::NodeSignalingServer::unavailable()) GTEST_SKIP() << *why;
  if (!std::filesystem::exists(peersDir() / "node_modules" / "@roamhq" / "wrtc"))
    GTEST_SKIP() << "npm packages missing: run npm ci --prefix " << peersDir().string();

  testing::NodeSignalingServer service;
  ASSERT_NO_FATAL_FAILURE(service.start());
  ASSERT_FALSE(service.addViewer("forger", "ops", "pw-ops").empty());
  testing::TempDir dir;
  NodeScript whep({(peersDir() / "whep_server.js").string(), "--portfile", (dir.path() / "whep.json").string()});
  ASSERT_TRUE(testing::waitUntil([&] { return readJSONFile(dir.path() / "whep.json").contains("port"); }, 20s));
  const std::string whepBase =
      "http://127.0.0.1:" + std::to_string(readJSONFile(dir.path() / "whep.json").at("port").as_int64());

  testing::FakeMediaServer media;
  media.setPaths({{"cam1", true, ""}});
  std::vector<std::string> wrapper{"prlimit", "--as=2147483648"};
#if defined(__SANITIZE_ADDRESS__)
  wrapper.clear();  // the sanitizer's shadow memory does not fit any router-sized limit
#endif
  testing::AgentProcess agent(
      {"-mock", "-name", "gw1", "-network-name", "ops", "-network-pass", "pw-ops", "-port",
       std::to_string(testing::freePort()), "-https-port", std::to_string(testing::freePort()), "-udp-port",
       std::to_string(testing::freePort(SOCK_DGRAM)), "-ui-path", ""},
      {"VELORAND_MEDIA_API_URL=" + media.url(), "VELORAND_CLOUD_EGRESS=1", "VELORAND_FORCE_GATEWAY=1",
       "VELORAND_WS_URL=" + service.url(), "VELORAND_TUNING_READVERTISE_DEBOUNCE_MS=500",
       "VELORAND_EGRESS_WHEP_BASE=" + whepBase, "VELORAND_TURN_DISABLE=1"},
      wrapper);
  ASSERT_TRUE(agent.running());
  const pid_t pid = agent.pid();
  ASSERT_TRUE(agent.waitForLog("[CloudEgress] media bridge active (WHEP source " + whepBase + ")", 30s)) << agent.log();
  std::string self;
  {
    auto log = agent.log();
    auto p = log.find("[CloudEgress] connected as ");
    ASSERT_NE(p, std::string::npos);
    p += 27;
    self = log.substr(p, log.find(' ', p) - p);
  }
  // Pulls are served once the node holds the stream: it has advertised it.
  ASSERT_TRUE(testing::waitUntil([&] {
    for (const auto& r : service.inbox("forger")) {
      const auto* payload = r.as_object().if_contains("payload");
      if (!payload || !payload->is_object() || !payload->as_object().contains("streams")) continue;
      for (const auto& st : payload->as_object().at("streams").as_array())
        if (st.is_object() && st.as_object().contains("id") && st.as_object().at("id") == "cam1") return true;
    }
    return false;
  }, 30s)) << "cam1 was never advertised\n" << agent.log();
  const Footprint before = footprintOf(pid);
  std::printf("[ FIGURES  ] before any viewer: %ld threads, RSS %ld kB (anonymous %ld, files %ld), address space "
              "%ld kB\n",
              before.threads, before.rssKB, before.anonKB, before.fileKB, before.vmKB);

  // A real viewer plays, then vanishes without a goodbye.
  {
    Viewers killed(service.url(), self);
    ASSERT_TRUE(testing::waitUntil([&] { return killed.minFrames() >= 10; }, 40s))
        << "the first viewer decoded nothing: " << boost::json::serialize(killed.state()) << agent.log();
    killed.kill();
  }

  // 200 pulls with distinct forged requester ids, each asking for a viewer connection.
  Footprint peak = footprintOf(pid);
  for (int i = 0; i < 200; ++i) {
    service.viewerSend("forger", self,
                       {{"type", "pullStream"}, {"streamId", "cam1"}, {"originatingPeerId", "forged-" + std::to_string(i)}});
    auto now = footprintOf(pid);
    peak = {std::max(peak.threads, now.threads), std::max(peak.rssKB, now.rssKB), std::max(peak.vmKB, now.vmKB),
            std::max(peak.anonKB, now.anonKB), std::max(peak.fileKB, now.fileKB)};
  }
  ASSERT_TRUE(agent.waitForLog(" refused: 32 viewers is the most served at once", 30s)) << "the cap was never reached";
  for (int i = 0; i < 20; ++i) {  // the last pipelines come up after the last pull
    auto now = footprintOf(pid);
    peak = {std::max(peak.threads, now.threads), std::max(peak.rssKB, now.rssKB), std::max(peak.vmKB, now.vmKB),
            std::max(peak.anonKB, now.anonKB), std::max(peak.fileKB, now.fileKB)};
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(agent.running()) << "the agent died under forged pulls\n" << agent.log();
  size_t served = 0;
  {
    auto log = agent.log();
    for (size_t p = 0; (p = log.find("[CloudMedia] serving cam1 to viewer forged-", p)) != std::string::npos; ++p) ++served;
  }
  std::printf("[ FIGURES  ] 200 forged pulls: %zu served (offers), at most %ld threads, RSS %ld kB, address space "
              "%ld kB of 2097152 kB; threads: %s\n",
              served, peak.threads, peak.rssKB, peak.vmKB, threadKinds(pid).c_str());
  EXPECT_LE(served, 33u) << "more viewer connections than the cap (32, one of them possibly the killed viewer's)";
  // (The address space is printed, not bounded here: on a 64-bit build glibc reserves 64 MiB per
  // malloc arena, against 1 MiB on the 32-bit routers. The 2 GiB limit the agent runs under is
  // the bound that counts.)

  // Once the forged entries may give up their places, a real viewer plays.
  std::this_thread::sleep_for(16s);
  {
    Viewers real(service.url(), self);
    EXPECT_TRUE(testing::waitUntil([&] { return real.minFrames() >= 10; }, 40s))
        << "no video for a real viewer after the forged pulls: " << boost::json::serialize(real.state());
  }

  // Ten short-lived viewers, one after another.
  {
    Viewers churn(service.url(), self, {"--cycles", "10", "--holdFrames", "3"});
    ASSERT_TRUE(testing::waitUntil([&] {
      auto s = churn.state();
      return s.contains("cyclesDone") && s.at("cyclesDone").as_int64() >= 10;
    }, 120s)) << "the short-lived viewers did not finish: " << boost::json::serialize(churn.state());
  }

  // Everything is released within a minute or so of the last viewer leaving: vanished viewers
  // by their silence (30 s), forged entries by the stray limit (60 s), the source when idle (30 s).
  const auto left = std::chrono::steady_clock::now();
  bool settled = testing::waitUntil([&] { return footprintOf(pid).threads <= before.threads + 2; }, 100s);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - left);
  // Memory freed by the last teardowns goes back at the next sweeps.
  std::this_thread::sleep_for(15s);
  const Footprint after = footprintOf(pid);
  std::printf("[ FIGURES  ] threads back within %lld s of the last viewer leaving; 15 s later: %ld threads (%ld "
              "before), RSS %ld kB (%ld before), anonymous %ld kB (%ld before), files %ld kB (%ld before); threads: %s\n",
              static_cast<long long>(took.count()), after.threads, before.threads, after.rssKB, before.rssKB,
              after.anonKB, before.anonKB, after.fileKB, before.fileKB, threadKinds(pid).c_str());
  EXPECT_TRUE(settled) << "threads did not come back after the viewers left: " << threadKinds(pid);
  EXPECT_TRUE(agent.log().find("[CloudMedia] no viewers left: free memory returned to the system") != std::string::npos)
      << "free memory was never returned after the viewers left";
  // The file-backed part grows by the media libraries' code, mapped on the first viewer and kept
  // (about 10 MB: not a leak, and not returnable). The anonymous part stays about 4 MB above
  // where it was (14 MB with GLib's slice caches and glibc's cache of dead threads' stacks):
  // the libraries' state made on first use, their relocated data, and heap pages that still
  // hold a live block.
  EXPECT_LE(after.anonKB - before.anonKB, 6 * 1024) << "anonymous memory kept after every viewer left";
  EXPECT_TRUE(agent.running()) << agent.log();
}

}  // namespace
}  // namespace velorand

int main(int argc, char** argv) {
  // Before any thread exists, so every thread and child of the test (the agent included)
  // shares the namespace.
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) != 0) {
      velorand::gNamespaceWhy = "unshare(CLONE_NEWNET) failed";
    } else {
      bool ok = true;
      for (auto cmd : std::vector<std::vector<std::string>>{
               {"ip", "link", "set", "lo", "up"},
               {"ip", "link", "add", "vl0", "type", "veth", "peer", "name", "vl1"},
               {"ip", "addr", "add", "10.78.0.1/24", "dev", "vl0"},
               {"ip", "link", "set", "vl1", "up"},
               {"ip", "link", "set", "vl0", "up"}}) {
        if (!velorand::runProcess(cmd)) ok = false;
      }
      velorand::gInNamespace = ok;
      if (!ok) velorand::gNamespaceWhy = "could not set up the test namespace with ip";
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
