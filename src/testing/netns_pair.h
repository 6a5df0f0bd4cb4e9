// Two network namespaces joined by one veth pair, for tests that need real broadcast, multicast
// or packet capture with nothing leaving the machine: inside them the only interfaces are lo and
// the pair. Needs root and iproute2; both namespaces go away with the object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace velorand::testing {

struct NetnsPairConfig {
  std::string tag;                   // namespaces are <tag>A<pid> and <tag>B<pid>
  std::string ifA = "vA", ifB = "vB";  // the two ends of the pair
  std::string addrA, addrB;          // with prefix length, e.g. "10.213.0.1/24"
  int mtu = 0;                       // 0 keeps the default
  bool multicastRoute = false;       // route 224.0.0.0/4 over the pair on both sides
};

class NetnsPair {
 public:
  // Why such a pair cannot be made here (not root, no iproute2), or nullopt.
  static std::optional<std::string> unavailable();

  // Makes both namespaces and the link; on failure the error names the ip command that failed,
  // and whatever was made is removed again.
  static Result<std::unique_ptr<NetnsPair>> create(const NetnsPairConfig& cfg);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // Runs "ip <args>" (for set-up beyond the pair), bounded to 10 s.
  static Result<> ip(std::vector<std::string> args);

 private:
  NetnsPair(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {}
  std::string a_, b_;
};

// Runs f on a new thread that has entered namespace ns, and waits for it. Sockets, threads and
// children that f makes stay in that namespace.
void runInNetns(const std::string& ns, const std::function<void()>& f);
// The same on a thread that keeps running: it ends when fn returns (fn is handed the thread's
// stop token, which the jthread raises when it is destroyed).
std::jthread startInNetns(const std::string& ns, std::function<void(std::stop_token)> fn);

// A fixture on a pair of its own: makePair, from SetUp, skips the test where no pair can be
// made here and fails it where making one fails.
class NetnsPairTest : public ::testing::Test {
 protected:
  void makePair(const NetnsPairConfig& cfg) {
    if (auto why = NetnsPair::unavailable()) GTEST_SKIP() << *why;
    auto p = NetnsPair::create(cfg);
    ASSERT_TRUE(p) << p.error().text;
    pair_ = std::move(*p);
    nsA_ = pair_->a();
    nsB_ = pair_->b();
  }

  // Runs f on a thread in namespace ns; threads and sockets f starts stay there.
  template <class F>
  void inNetns(const std::string& ns, F&& f) {
    runInNetns(ns, f);
  }

  std::unique_ptr<NetnsPair> pair_;
  std::string nsA_, nsB_;
};

}  // namespace velorand::testing
