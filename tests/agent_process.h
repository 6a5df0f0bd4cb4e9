// Runs the real velorand binary for integration tests: free ports, a private working
// directory, its log captured to a file, and waits on log lines with a deadline.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/subprocess.h"
#include "testing/test_support.h"

namespace velorand::testing {

// A port for a child agent to bind. Taking one the kernel handed out (bind to port 0) is not
// enough: that port sits in the ephemeral range, so any outgoing connection on the machine
// (another test's curl, a peer's dial) may take it before the agent binds it. So ports come from
// below the ephemeral range, and each one is held by a lock file for as long as this test process
// lives, so that tests running in parallel never pick the same one.
inline int freePort(int type = SOCK_STREAM) {
  static std::mutex mu;
  static std::vector<Fd> held;  // released by the kernel when the test process ends
  static int next = 0;
  std::lock_guard lock(mu);
  int ephemeralLow = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeralLow;
  const int low = 10000, high = std::max(low + 1000, ephemeralLow);
  if (next == 0) next = low + static_cast<int>((::getpid() * 7919L) % (high - low));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "velorand-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (int tries = 0; tries < high - low; ++tries) {
    const int port = next;
    next = next + 1 >= high ? low : next + 1;
    Fd lockFile(::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lockFile.valid() || ::flock(lockFile.get(), LOCK_EX | LOCK_NB) != 0) continue;
    bool free = true;
    for (int family : {AF_INET, AF_INET6}) {
      Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
      sockaddr_storage a{};
      socklen_t len;
      if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
      } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
      }
      if (fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 && errno == EADDRINUSE) free = false;
    }
    if (!free) continue;
    held.push_back(std::move(lockFile));
    return port;
  }
  return 0;
}

class AgentProcess {
 public:
  // wrapper: a command the agent runs under ("ip netns exec NS", "prlimit --as=..."); each of
  // them must exec the next, so that pid() is the agent's. A test that switches the gossip
  // bridge on (VELORAND_COT_LIBP2P=1) must run the agent in a namespace of its own: the
  // bridge's peer discovery multicasts mDNS whatever the flags say.
  AgentProcess(std::vector<std::string> args, std::vector<std::string> env = {}, std::vector<std::string> wrapper = {}) {
    log_ = dir_.path() / "agent.log";
    // Only a test that asks for the bridge gets it, never one that inherits the switch.
    auto setsBridge = [](const std::string& e) { return e.starts_with("VELORAND_COT_LIBP2P="); };
    if (std::none_of(env.begin(), env.end(), setsBridge)) env.push_back("VELORAND_COT_LIBP2P=");
    env.push_back("VELORAND_TLS_DIR=" + dir_.path().string());
    env.push_back("VELORAND_MISSION_DIR=" + (dir_.path() / "missions").string());
    env.push_back("VELORAND_SYSTEM_NAME_FILE=" + (dir_.path() / "velorand_name").string());
    env.push_back("VELORAND_PRODUCER_KEY=" + (dir_.path() / "producer.key").string());
    // Nothing a test starts may announce itself on the machine's real interfaces.
    if (std::find(args.begin(), args.end(), "-no-mdns") == args.end()) args.insert(args.begin(), "-no-mdns");
    args.insert(args.begin(), VELORAND_BINARY);
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    // Its own working directory: files the agent writes there (node_name.txt, ...) stay private.
    auto child = ChildProcess::start(args, {.outputFile = log_.string(), .extraEnv = env, .workDir = dir_.path().string()});
    if (child) child_ = std::move(*child);
  }
  bool running() const { return child_.running(); }
  pid_t pid() const { return child_.pid(); }
  const TempDir& dir() const { return dir_; }

  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool waitForLog(const std::string& needle, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return waitUntil([&] { return log().find(needle) != std::string::npos; }, deadline);
  }

 private:
  TempDir dir_;
  std::filesystem::path log_;
  ChildProcess child_;
};

// The wrapper that runs an agent in namespace ns under the routers' 2 GiB of address space. The
// address sanitizer reserves terabytes for its shadow, which no router-sized limit holds: there
// the agent runs without the limit, and the load still runs for what the sanitizer finds.
inline std::vector<std::string> inNetnsWithRouterLimit(const std::string& ns) {
  std::vector<std::string> wrapper{"ip", "netns", "exec", ns, "prlimit", "--as=2147483648"};
#if defined(__SANITIZE_ADDRESS__)
  wrapper.resize(4);
#endif
  return wrapper;
}

// The gossip topic and peer id the agent's CoT bridge announces once it peers
// ("[CotBridge] peering CoT on <topic> as <peer id>"); nullopt when it has not within deadline.
struct GossipPeering {
  std::string topic, peerID;
};
inline std::optional<GossipPeering> waitForGossipPeering(const AgentProcess& agent, std::chrono::milliseconds deadline) {
  const std::string peering = "[CotBridge] peering CoT on ";
  if (!agent.waitForLog(peering, deadline)) return std::nullopt;
  const auto log = agent.log();
  auto line = log.substr(log.find(peering) + peering.size());
  line = line.substr(0, line.find('\n'));
  const auto as = line.find(" as ");
  if (as == std::string::npos) return GossipPeering{line, ""};
  return GossipPeering{line.substr(0, as), line.substr(as + 4)};
}

// How many threads the process has now.
inline size_t threadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

inline std::string curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "--max-time", "10"});
  RunResult partial;
  auto r = runProcess(args, {.timeout = std::chrono::seconds(15)}, &partial);
  return r ? r->output : partial.output;
}

}  // namespace velorand::testing
