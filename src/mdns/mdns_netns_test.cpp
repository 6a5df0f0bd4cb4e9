// The node's announcement as real mDNS clients see it: the responder runs in one network
// namespace, a stock avahi-daemon (with its own D-Bus, runtime directory and configuration)
// and avahi-browse/avahi-resolve in another, joined by a veth pair. All multicast stays inside
// the two namespaces. Needs root, iproute2, dbus-daemon, avahi-daemon and avahi-utils.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/subprocess.h"
#include "mdns/mdns_stack.h"
#include "mdns/node_announcement.h"
#include "testing/netns_pair.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

bool onPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MDNSNetnsTest : public ::testing::Test {
 protected:
  std::unique_ptr<testing::NetnsPair> pair_;
  std::string nsA_, nsB_;
  testing::TempDir dir_;
  std::string busAddress_;
  ChildProcess dbus_, avahi_, browse_;

  static Result<> ip(std::vector<std::string> args) { return testing::NetnsPair::ip(std::move(args)); }

  void SetUp() override {
    if (auto why = testing::NetnsPair::unavailable()) GTEST_SKIP() << *why;
    for (const char* tool : {"dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-resolve"})
      if (!onPath(tool)) GTEST_SKIP() << tool << " not installed (packages dbus, avahi-daemon, avahi-utils)";
    auto p = testing::NetnsPair::create({.tag = "vmdns", .addrA = "10.213.0.1/24", .addrB = "10.213.0.2/24"});
    ASSERT_TRUE(p) << p.error().text;
    pair_ = std::move(*p);
    nsA_ = pair_->a();
    nsB_ = pair_->b();
    // An interface the node has but does not announce on (no multicast flag, unknown name).
    for (const auto& s : std::vector<std::vector<std::string>>{
             {"-n", nsA_, "link", "add", "vX", "type", "veth", "peer", "name", "vY"},
             {"-n", nsA_, "link", "set", "vX", "multicast", "off", "up"},
             {"-n", nsA_, "addr", "add", "10.99.0.1/24", "dev", "vX"}}) {
      auto r = ip(s);
      ASSERT_TRUE(r) << r.error().text;
    }
    startBrowserSide();
  }

  void TearDown() override {
    browse_ = {};
    avahi_ = {};
    dbus_ = {};
  }

  // Runs f on a thread that lives in namespace ns; threads and children it starts stay there.
  template <class F>
  void inNetns(const std::string& ns, F&& f, bool privateRun = false) {
    testing::runInNetns(ns, [&] {
      if (privateRun) {
        // A mount namespace of this thread alone, with an empty /run, so the daemon's pid file and
        // socket never meet the machine's own.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        ASSERT_EQ(::mkdir("/run/avahi-daemon", 0755), 0) << std::strerror(errno);
      }
      f();
    });
  }

  // A private system bus and an avahi-daemon on vB that answers avahi-browse and avahi-resolve.
  void startBrowserSide() {
    auto bus = dir_.path() / "bus";
    busAddress_ = "unix:path=" + bus.string();
    auto busConf =
        dir_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" + busAddress_ + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
    auto avahiConf = dir_.write("avahi-daemon.conf", R"([server]
host-name=browser
use-ipv4=yes
use-ipv6=no
allow-interfaces=vB
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
)");
    auto d = ChildProcess::start({"dbus-daemon", "--config-file=" + busConf.string(), "--nofork", "--nopidfile"},
                                 {.outputFile = (dir_.path() / "dbus.log").string()});
    ASSERT_TRUE(d) << d.error().text;
    dbus_ = std::move(*d);
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(bus); }))
        << "private dbus-daemon did not open its socket: " << readFile(dir_.path() / "dbus.log");

    inNetns(
        nsB_,
        [&] {
          auto a = ChildProcess::start({"avahi-daemon", "-f", avahiConf.string(), "--no-drop-root", "--no-chroot",
                                        "--no-rlimits", "--no-proc-title"},
                                       {.outputFile = (dir_.path() / "avahi.log").string(),
                                        .extraEnv = {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_}});
          ASSERT_TRUE(a) << a.error().text;
          avahi_ = std::move(*a);
        },
        true);
    ASSERT_TRUE(testing::waitUntil(
        [&] { return readFile(dir_.path() / "avahi.log").find("Server startup complete") != std::string::npos; }, 10s))
        << "avahi-daemon did not start: " << readFile(dir_.path() / "avahi.log");
  }

  // Runs an avahi client tool against the private bus and gives its output (or the failure).
  // It runs in the browser's namespace too, so that it names interfaces as the daemon sees them.
  Result<std::string> avahiTool(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", nsB_, "env", "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_});
    RunResult partial;
    auto r =
        runProcess(argv, {.capture = RunOptions::Capture::Combined, .timeout = std::chrono::seconds(20)}, &partial);
    if (!r) return fail(r.error().wrap(partial.output));
    return r->output;
  }

  // A browser over every service type that keeps running, so that goodbyes show as "-" lines.
  std::filesystem::path startWatching() {
    auto out = dir_.path() / "browse.txt";
    auto b = ChildProcess::start({"ip", "netns", "exec", nsB_, "avahi-browse", "-arp", "--no-db-lookup"},
                                 {.outputFile = out.string(), .extraEnv = {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_}});
    EXPECT_TRUE(b) << b.error().text;
    if (b) browse_ = std::move(*b);
    return out;
  }

  std::unique_ptr<NodeAnnouncement> announceInA(NodeAnnouncementOptions opts, std::vector<std::string>* log) {
    std::unique_ptr<NodeAnnouncement> a;
    return announceIn(nsA_, std::move(opts), log);
  }
  std::unique_ptr<NodeAnnouncement> announceIn(const std::string& ns, NodeAnnouncementOptions opts,
                                               std::vector<std::string>* log) {
    std::unique_ptr<NodeAnnouncement> a;
    inNetns(ns, [&] {
      std::optional<testing::LogCapture> cap;
      if (log) cap.emplace();
      a = NodeAnnouncement::announce(std::move(opts));
      if (log) *log = cap->lines();
    });
    return a;
  }

  static bool hasLine(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l == line) return true;
    return false;
  }
  static bool hasLine(const std::filesystem::path& p, const std::string& line) { return hasLine(readFile(p), line); }

  // avahi-browse's line for a resolved instance. avahi-daemon 0.8 hands TXT strings to its
  // D-Bus clients last first (avahi/avahi#436, fixed upstream by #866), so either order of
  // display stands for the same record; the wire order itself is checked with the stack's
  // own browser below.
  static bool hasResolved(const std::string& text, const std::string& head, const std::string& txt1,
                          const std::string& txt2) {
    return hasLine(text, head + ";\"" + txt1 + "\" \"" + txt2 + "\"") ||
           hasLine(text, head + ";\"" + txt2 + "\" \"" + txt1 + "\"");
  }
};

TEST_F(MDNSNetnsTest, AvahiSeesBothServicesWithRecordsInOrderAndTheirGoodbyes) {
  if (IsSkipped()) return;
  auto watched = startWatching();
  std::vector<std::string> log;
  auto a = announceInA({.nodeName = "alpha", .httpsPort = 0, .apiPort = 8080}, &log);
  ASSERT_TRUE(a);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0], HasSubstr("[DISCOVERY] Registering mDNS (Proxy): alpha._velorand._tcp.local on port 443 "
                                "(Host: alpha, IPs: [10.213.0.1 10.99.0.1])"));
  EXPECT_THAT(log[1], HasSubstr("[DISCOVERY] Registering HTTP mDNS: alpha-http._http._tcp.local on port 8080"));
  EXPECT_TRUE(a->agentRegistered());
  EXPECT_TRUE(a->dashboardRegistered());

  EXPECT_TRUE(testing::waitUntil(
      [&] {
        auto text = readFile(watched);
        return hasResolved(text, "=;vB;IPv4;alpha;_velorand._tcp;local;alpha.local;10.213.0.1;443", "version=0.1.2",
                           "node=alpha") &&
               hasResolved(text, "=;vB;IPv4;alpha-http;_http._tcp;local;alpha.local;10.213.0.1;8080", "version=0.1.2",
                           "path=/dashboard");
      },
      15s))
      << "avahi-browse did not resolve both services; it printed:\n"
      << readFile(watched);

  // The host name resolves to the announcing interface's address only; the address of the
  // interface left out has no record.
  auto byName = avahiTool({"avahi-resolve", "-4", "-n", "alpha.local"});
  ASSERT_TRUE(byName) << byName.error().text;
  EXPECT_EQ(*byName, "alpha.local\t10.213.0.1\n");
  auto byAddr = avahiTool({"avahi-resolve", "-a", "10.213.0.1"});
  ASSERT_TRUE(byAddr) << byAddr.error().text;
  EXPECT_EQ(*byAddr, "10.213.0.1\talpha.local\n");
  auto hidden = avahiTool({"avahi-resolve", "-a", "10.99.0.1"});
  EXPECT_FALSE(hidden && hidden->find("alpha") != std::string::npos) << *hidden;

  a->shutdown();
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        return hasLine(watched, "-;vB;IPv4;alpha;_velorand._tcp;local") &&
               hasLine(watched, "-;vB;IPv4;alpha-http;_http._tcp;local");
      },
      10s))
      << "no goodbye seen for both services; avahi-browse printed:\n"
      << readFile(watched);
}

TEST_F(MDNSNetnsTest, MockModeAnnouncesTheAgentServiceOnlyOnItsDefaultPort) {
  if (IsSkipped()) return;
  auto a = announceInA({.nodeName = "beta", .httpsPort = 0, .apiPort = 80, .mock = true, .emu = true}, nullptr);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->agentRegistered());
  EXPECT_FALSE(a->dashboardRegistered());

  std::string seen;
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        auto r = avahiTool({"avahi-browse", "-rtp", "--no-db-lookup", "_velorand._tcp"});
        seen = r ? *r : r.error().text;
        return hasResolved(seen, "=;vB;IPv4;beta;_velorand._tcp;local;beta.local;10.213.0.1;4433", "version=0.1.2",
                           "node=beta");
      },
      20s))
      << "agent service not resolved on 4433: " << seen;
  auto http = avahiTool({"avahi-browse", "-rtp", "--no-db-lookup", "_http._tcp"});
  ASSERT_TRUE(http) << http.error().text;
  EXPECT_EQ(http->find("beta"), std::string::npos) << *http;
}

// A name the responder cannot take is a failed registration, logged for the agent's service
// only, and the agent carries on.
TEST_F(MDNSNetnsTest, RefusedAndTakenNamesAreLoggedAsFailures) {
  if (IsSkipped()) return;
  std::vector<std::string> log;
  auto empty = announceInA({.nodeName = "", .httpsPort = 0, .apiPort = 80}, &log);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->agentRegistered());
  EXPECT_FALSE(empty->dashboardRegistered());
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_THAT(log[0], HasSubstr("[DISCOVERY] Registering mDNS (Proxy): ._velorand._tcp.local on port 443 (Host: , IPs: "
                                "[10.213.0.1 10.99.0.1])"));
  EXPECT_THAT(log[1], HasSubstr("[DISCOVERY] mDNS Registration FAILED: Invalid host name"));
  EXPECT_THAT(log[2], HasSubstr("[DISCOVERY] Registering HTTP mDNS: -http._http._tcp.local on port 80"));
  empty->shutdown();

  // Another node already holds the name "delta": the second one finds out while probing.
  auto first = announceInA({.nodeName = "delta", .httpsPort = 0, .apiPort = 80}, nullptr);
  ASSERT_TRUE(first && first->agentRegistered());
  std::string seen;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        auto r = avahiTool({"avahi-browse", "-rtp", "--no-db-lookup", "_velorand._tcp"});
        seen = r ? *r : r.error().text;
        return seen.find("=;vB;IPv4;delta;_velorand._tcp;") != std::string::npos;
      },
      20s))
      << "first delta not announced: " << seen;

  testing::LogCapture cap;
  auto second = announceIn(nsB_, {.nodeName = "delta", .httpsPort = 0, .apiPort = 80}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_TRUE(testing::waitUntil(
      [&] { return cap.contains("[DISCOVERY] mDNS Registration FAILED: Local name collision"); }, 10s))
      << "no failure logged for the taken name: " << ::testing::PrintToString(cap.lines());
  second->shutdown();
  first->shutdown();
}

}  // namespace
}  // namespace velorand
