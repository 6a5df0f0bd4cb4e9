// Runs the real velorand binary for integration tests: free ports, a private working
// directory, its log captured to a file, and waits on log lines with a deadline.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/subprocess.h"
#include "testing/test_support.h"

namespace velorand::testing {

// A port that was free a moment ago (the kernel hands out ephemeral ports round-robin).
inline int freePort(int type = SOCK_STREAM) {
  Fd fd(::socket(AF_INET, type, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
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
