/*
 * Builds two linked network namespaces by running a list of ip commands, and runs test code inside
 * them on threads of their own. The first two commands make the namespaces; after that an object
 * owns both names, and its destructor deletes them whether the remaining steps succeed or not. A
 * thread enters a namespace by opening its file and calling setns, which moves only that thread.
 */
#include "testing/netns_pair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <memory>

#include "base/fd.h"
#include "base/subprocess.h"

namespace velorand::testing {

namespace {

// Enters ns on the calling thread; false (with a test failure recorded) when it cannot.
bool enter(const std::string& ns) {
  // The descriptor is needed only for the switch; the thread stays in the namespace after it is
  // closed.
  Fd nsfd(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!nsfd.valid() || ::setns(nsfd.get(), CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "cannot enter network namespace " << ns;
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> NetnsPair::unavailable() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (!runProcess({"ip", "-V"})) return "ip (iproute2) not installed";
  return std::nullopt;
}

Result<> NetnsPair::ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = runProcess(args, {.capture = RunOptions::Capture::Combined, .timeout = std::chrono::seconds(10)});
  if (!r) {
    std::string cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    return fail(cmd + ": " + r.error().text);
  }
  return {};
}

Result<std::unique_ptr<NetnsPair>> NetnsPair::create(const NetnsPairConfig& cfg) {
  const std::string pid = std::to_string(::getpid());
  // The process id keeps test programs that run at the same time apart: tag "x" in process 1234
  // gives "xA1234" and "xB1234".
  const std::string a = cfg.tag + "A" + pid, b = cfg.tag + "B" + pid;
  if (auto r = ip({"netns", "add", a}); !r) return fail(r.error());
  if (auto r = ip({"netns", "add", b}); !r) {
    (void)ip({"netns", "del", a});
    return fail(r.error());
  }
  // From here the destructor removes both.
  std::unique_ptr<NetnsPair> pair(new NetnsPair(a, b));
  // Order matters: the link must exist before its ends are configured, and they must be up before
  // the multicast routes, which the kernel refuses on a link that is down.
  std::vector<std::vector<std::string>> steps = {
      {"link", "add", cfg.ifA, "netns", a, "type", "veth", "peer", "name", cfg.ifB, "netns", b},
      {"-n", a, "link", "set", "lo", "up"},
      {"-n", b, "link", "set", "lo", "up"},
  };
  if (cfg.mtu > 0) {
    steps.push_back({"-n", a, "link", "set", cfg.ifA, "mtu", std::to_string(cfg.mtu)});
    steps.push_back({"-n", b, "link", "set", cfg.ifB, "mtu", std::to_string(cfg.mtu)});
  }
  steps.push_back({"-n", a, "link", "set", cfg.ifA, "up"});
  steps.push_back({"-n", b, "link", "set", cfg.ifB, "up"});
  if (!cfg.addrA.empty()) steps.push_back({"-n", a, "addr", "add", cfg.addrA, "dev", cfg.ifA});
  if (!cfg.addrB.empty()) steps.push_back({"-n", b, "addr", "add", cfg.addrB, "dev", cfg.ifB});
  if (cfg.multicastRoute) {
    steps.push_back({"-n", a, "route", "add", "224.0.0.0/4", "dev", cfg.ifA});
    steps.push_back({"-n", b, "route", "add", "224.0.0.0/4", "dev", cfg.ifB});
  }
  // The first failure returns early, which destroys the pair and so deletes both namespaces.
  for (const auto& s : steps)
    if (auto r = ip(s); !r) return fail(r.error());
  return pair;
}

NetnsPair::~NetnsPair() {
  (void)ip({"netns", "del", a_});
  (void)ip({"netns", "del", b_});
}

void runInNetns(const std::string& ns, const std::function<void()>& f) {
  // A thread of its own leaves the caller in its namespace, with nothing to switch back.
  std::thread t([&] {
    if (enter(ns)) f();
  });
  t.join();
}

std::jthread startInNetns(const std::string& ns, std::function<void(std::stop_token)> fn) {
  // The name and the function are held by the thread itself, since it outlives this call.
  return std::jthread([ns, fn = std::move(fn)](std::stop_token st) {
    if (enter(ns)) fn(st);
  });
}

}  // namespace velorand::testing
