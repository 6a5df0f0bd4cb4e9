/*
 * Tests the interface and address selection, the port choice and the announcement's registrations.
 * Fixed interface lists stand in for the system's, so results do not depend on the machine.
 * Announcement tests go through announce(), which hands a recording responder to the real code and
 * returns the announcement, the responder's log and the captured log lines. Only the last test
 * uses the embedded responder, with input it turns down before a stack is started.
 */
#include "mdns/node_announcement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include "base/log.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

NetInterface iface(std::string name, unsigned index, unsigned flags, std::vector<std::string> v4,
                   std::vector<std::string> v6 = {}) {
  NetInterface n{.name = std::move(name), .index = index, .flags = flags, .addrs = {}};
  for (auto& ip : v4) {
    unsigned a, b, c, d;
    // A mistyped address in a test's table shows up here rather than as a puzzling selection
    // result.
    EXPECT_EQ(std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    n.addrs.push_back({.v6 = false,
                       .ip = ip,
                       .netmask = "255.255.255.0",
                       .broadcast = "",
                       .ipv4 = (a << 24) | (b << 16) | (c << 8) | d,
                       .mask4 = 0xffffff00});
  }
  for (auto& ip : v6) n.addrs.push_back({.v6 = true, .ip = ip});
  return n;
}

// A router as the agent sees it: loopback, an Ethernet port whose driver leaves out the
// multicast flag, a radio that is down, the mesh interface, a VPN tunnel, a bridge.
std::vector<NetInterface> routerInterfaces() {
  return {
      iface("lo", 1, IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {"127.0.0.1"}, {"::1"}),
      iface("eth0", 2, IFF_UP | IFF_BROADCAST | IFF_RUNNING, {"192.168.1.2"}, {"fe80::1"}),
      iface("wlan0", 3, IFF_BROADCAST | IFF_MULTICAST, {"172.16.0.1"}),
      iface("bat0", 4, IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING, {"10.0.0.2", "10.0.1.2"}),
      iface("tun0", 5, IFF_UP | IFF_POINTOPOINT | IFF_RUNNING, {"10.8.0.5"}),
      iface("br-lan", 6, IFF_UP | IFF_BROADCAST | IFF_MULTICAST, {"192.168.50.1"}),
  };
}

// The lambda owns its copy of the list, so the lister can outlive the argument and gives the same
// answer on each call. The announcement calls it twice, once for addresses and once for
// interfaces.
InterfaceLister listerOf(std::vector<NetInterface> list) {
  return [list] { return Result<std::vector<NetInterface>>(list); };
}
InterfaceLister failingLister() {
  return [] { return Result<std::vector<NetInterface>>(fail("route ip+net: permission denied")); };
}

// Log messages without the date and time prefix.
std::vector<std::string> messages(const testing::LogCapture& cap) {
  std::vector<std::string> out;
  for (auto line : cap.lines()) {
    // The prefix takes 20 characters; a line no longer than that is kept whole.
    if (line.size() > 20) line = line.substr(20);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Switches debug logging on for one scope. Doing it in a destructor matters because a failed
// ASSERT returns early, and the global setting would otherwise leak into later tests.
struct DebugOn {
  DebugOn() { setDebugLogging(true); }
  ~DebugOn() { setDebugLogging(false); }
};

TEST(MDNSInterfaces, SelectsUpInterfacesWithMulticastOrKnownNamesAndLogsTheirFlags) {
  DebugOn debug;
  testing::LogCapture cap;
  auto got = getMDNSInterfaces(listerOf(routerInterfaces()));
  std::vector<std::string> names;
  for (const auto& i : got) names.push_back(i.name);
  // eth0 is used without the multicast flag, wlan0 is down, lo and tun0 lack multicast.
  EXPECT_THAT(names, ElementsAre("eth0", "bat0", "br-lan"));
  EXPECT_THAT(messages(cap),
              ElementsAre("[DEBUG] MDNS: Including interface: eth0 (Flags: up|broadcast|running)",
                          "[DEBUG] MDNS: Including interface: bat0 (Flags: up|broadcast|multicast|running)",
                          "[DEBUG] MDNS: Including interface: br-lan (Flags: up|broadcast|multicast)"));
  // The chosen interfaces keep their addresses for the responder.
  ASSERT_EQ(got[1].addrs.size(), 2u);
  // The index has to survive selection too, since the responder ties address records to interfaces
  // by it.
  EXPECT_EQ(got[1].index, 4u);
}

// The selection must not depend on logging: the same three interfaces are chosen, just without a
// line for each.
TEST(MDNSInterfaces, NoDebugLinesWhenDebugIsOff) {
  testing::LogCapture cap;
  EXPECT_EQ(getMDNSInterfaces(listerOf(routerInterfaces())).size(), 3u);
  EXPECT_THAT(cap.lines(), IsEmpty());
}

// The first check gives a known name IFF_UP without multicast, the second multicast without
// IFF_UP. eth1 is the control: an unknown name that is up still needs multicast.
TEST(MDNSInterfaces, EveryKnownNameCountsOnlyWhileUp) {
  for (const char* name : {"phy1-ap0", "wlan0", "eth0", "bat0"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(getMDNSInterfaces(listerOf({iface(name, 7, IFF_UP, {})})).size(), 1u);
    EXPECT_THAT(getMDNSInterfaces(listerOf({iface(name, 7, IFF_MULTICAST | IFF_BROADCAST, {})})), IsEmpty());
  }
  EXPECT_THAT(getMDNSInterfaces(listerOf({iface("eth1", 7, IFF_UP, {})})), IsEmpty());
}

TEST(MDNSInterfaces, LocalIPsAreEveryNonLoopbackIPv4AddressWhateverTheInterfaceState) {
  EXPECT_THAT(getLocalIPs(listerOf(routerInterfaces())),
              ElementsAre("192.168.1.2", "172.16.0.1", "10.0.0.2", "10.0.1.2", "10.8.0.5", "192.168.50.1"));
  // 127.0.0.0/8 as a whole is loopback, wherever it is configured.
  EXPECT_THAT(getLocalIPs(listerOf({iface("bat0", 3, IFF_UP | IFF_MULTICAST, {"10.0.0.2"}),
                                    iface("lo", 1, IFF_UP | IFF_LOOPBACK, {"127.0.0.1", "127.0.1.1"})})),
              ElementsAre("10.0.0.2"));
}

// A lister error turns into an empty result, so callers cannot tell it from a machine without
// matching interfaces.
TEST(MDNSInterfaces, UnreadableInterfaceListGivesNothing) {
  EXPECT_THAT(getLocalIPs(failingLister()), IsEmpty());
  EXPECT_THAT(getMDNSInterfaces(failingLister()), IsEmpty());
}

// IFF_PROMISC stands for the bits that have no word: it is left out of the text without disturbing
// the rest.
TEST(MDNSInterfaces, FlagWords) {
  struct Case {
    unsigned flags;
    const char* text;
  } cases[] = {
      {IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING, "up|broadcast|multicast|running"},
      {IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "up|loopback|running"},
      {IFF_UP | IFF_POINTOPOINT | IFF_MULTICAST, "up|pointtopoint|multicast"},
      {IFF_UP | IFF_PROMISC, "up"},
      {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(interfaceFlagsText(c.flags), c.text) << c.flags;
}

// The -1 case shows that anything not above zero falls back to the mode's default; 8443 shows that
// a configured port wins even with emu set.
TEST(MDNSAnnouncement, AnnouncedHTTPSPort) {
  struct Case {
    int flag;
    bool emu;
    int want;
  } cases[] = {{0, false, 443}, {0, true, 4433}, {8443, false, 8443}, {8443, true, 8443}, {-1, true, 4433}};
  for (const auto& c : cases) EXPECT_EQ(announcedHTTPSPort(c.flag, c.emu), c.want) << c.flag << " emu=" << c.emu;
}

// Records what the announcement asks of the responder and in which order it lets go.
struct FakeResponder : MDNSResponder {
  // Held through a shared pointer because the announcement owns the responder and destroys it on
  // shutdown, while the tests still read the log afterwards.
  struct Log {
    std::vector<MDNSProxyService> registered;
    std::vector<std::string> shutdowns;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // Service types to refuse, so a test can fail one registration and let the other succeed.
  std::vector<std::string> failTypes;

  struct Reg : MDNSRegistration {
    std::shared_ptr<Log> log;
    std::string type;
    // The announcement calls shutdown() and then destroys the registration, whose destructor calls
    // it again; this flag keeps that to one entry in the log.
    bool down = false;
    void shutdown() override {
      if (!down) log->shutdowns.push_back(type);
      down = true;
    }
    ~Reg() override { shutdown(); }
  };

  Result<std::unique_ptr<MDNSRegistration>> registerProxy(const MDNSProxyService& svc) override {
    // Recorded before the refusal check, so the log holds attempts, including the ones that fail.
    log->registered.push_back(svc);
    if (std::find(failTypes.begin(), failTypes.end(), svc.type) != failTypes.end()) return fail("Invalid host name");
    auto r = std::make_unique<Reg>();
    r->log = log;
    r->type = svc.type;
    return r;
  }
};

struct Announced {
  std::unique_ptr<NodeAnnouncement> announcement;
  std::shared_ptr<FakeResponder::Log> log;
  std::vector<std::string> messages;
};

// Runs the real announcement against a fake responder. The log pointer is taken before the fake is
// moved into the options, since it is out of reach after that. The capture covers only the
// announcing itself; lines from a later shutdown are not in messages.
Announced announce(NodeAnnouncementOptions opts, std::vector<std::string> failTypes = {}) {
  auto fake = std::make_unique<FakeResponder>();
  fake->failTypes = std::move(failTypes);
  Announced out;
  out.log = fake->log;
  opts.responder = std::move(fake);
  testing::LogCapture cap;
  out.announcement = NodeAnnouncement::announce(std::move(opts));
  out.messages = messages(cap);
  return out;
}

// Ports and modes keep their defaults, so a plain announcement uses 443 for the agent and 80 for
// the dashboard.
NodeAnnouncementOptions nodeOptions() {
  NodeAnnouncementOptions o;
  o.nodeName = "alpha";
  o.interfaces = listerOf(routerInterfaces());
  return o;
}

// Follows one default announcement from its log lines through the registered records to the order
// of withdrawal.
TEST(MDNSAnnouncement, RegistersBothServicesWithTheirRecordsInOrder) {
  auto a = announce(nodeOptions());
  EXPECT_THAT(a.messages,
              ElementsAre("[DISCOVERY] Registering mDNS (Proxy): alpha._velorand._tcp.local on port 443 (Host: alpha, "
                          "IPs: [192.168.1.2 172.16.0.1 10.0.0.2 10.0.1.2 10.8.0.5 192.168.50.1])",
                          "[DISCOVERY] Registering HTTP mDNS: alpha-http._http._tcp.local on port 80"));
  // Has to be an ASSERT: the code below indexes both entries.
  ASSERT_EQ(a.log->registered.size(), 2u);
  struct Want {
    const char* instance;
    const char* type;
    int port;
    std::vector<std::string> txt;
  };
  const Want wants[] = {{"alpha", "_velorand._tcp", 443, {"version=0.1.2", "node=alpha"}},
                        {"alpha-http", "_http._tcp", 80, {"version=0.1.2", "path=/dashboard"}}};
  for (size_t i = 0; i < std::size(wants); ++i) {
    const auto& got = a.log->registered[i];
    SCOPED_TRACE(wants[i].instance);
    EXPECT_EQ(got.instance, wants[i].instance);
    EXPECT_EQ(got.type, wants[i].type);
    EXPECT_EQ(got.domain, "local.");
    EXPECT_EQ(got.port, wants[i].port);
    EXPECT_EQ(got.host, "alpha");
    EXPECT_EQ(got.txt, wants[i].txt);
  }

  const auto& agent = a.log->registered[0];
  // The address list covers all interfaces, including wlan0 which is down, while the interface
  // list below holds just the three selected ones.
  EXPECT_EQ(agent.ips, getLocalIPs(listerOf(routerInterfaces())));
  std::vector<std::string> names;
  for (const auto& i : agent.interfaces) names.push_back(i.name);
  EXPECT_THAT(names, ElementsAre("eth0", "bat0", "br-lan"));
  const auto& dash = a.log->registered[1];
  EXPECT_EQ(dash.ips, agent.ips);
  EXPECT_EQ(dash.interfaces.size(), 3u);

  EXPECT_TRUE(a.announcement->agentRegistered());
  EXPECT_TRUE(a.announcement->dashboardRegistered());
  a.announcement->shutdown();
  // The dashboard goes first, the reverse of the order of registration. The repeated shutdown
  // below must add no entries.
  EXPECT_THAT(a.log->shutdowns, ElementsAre("_http._tcp", "_velorand._tcp"));
  a.announcement->shutdown();
  EXPECT_EQ(a.log->shutdowns.size(), 2u);
}

// Either of mock and emu drops the dashboard, but only emu changes the default port. With noMDNS
// set nothing is registered, whatever the other two say.
TEST(MDNSAnnouncement, ModesDecideWhatIsAnnounced) {
  struct Case {
    bool mock, emu, noMDNS;
    int httpsPort, apiPort;
    std::vector<std::string> types;
    std::vector<int> ports;
  } cases[] = {
      {false, false, false, 0, 8080, {"_velorand._tcp", "_http._tcp"}, {443, 8080}},
      {true, false, false, 0, 80, {"_velorand._tcp"}, {443}},
      {false, true, false, 0, 80, {"_velorand._tcp"}, {4433}},
      {true, true, false, 8443, 80, {"_velorand._tcp"}, {8443}},
      {false, false, true, 0, 80, {}, {}},
      {true, true, true, 0, 80, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mock=" << c.mock << " emu=" << c.emu << " no-mdns=" << c.noMDNS);
    auto o = nodeOptions();
    o.mock = c.mock;
    o.emu = c.emu;
    o.noMDNS = c.noMDNS;
    o.httpsPort = c.httpsPort;
    o.apiPort = c.apiPort;
    auto a = announce(std::move(o));
    std::vector<std::string> types;
    std::vector<int> ports;
    for (const auto& r : a.log->registered) {
      types.push_back(r.type);
      ports.push_back(r.port);
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(ports, c.ports);
    if (c.noMDNS) {
      EXPECT_THAT(a.messages, ElementsAre("[DISCOVERY] Internal mDNS responder DISABLED (-no-mdns)"));
    } else {
      // With no failures there is one line per registration attempt, so the counts must agree.
      EXPECT_EQ(a.messages.size(), c.types.size());
      // The space after the port matters: without it, an expected 443 would also match a line that
      // says 4433.
      EXPECT_TRUE(a.messages[0].starts_with(
          fmt::format("[DISCOVERY] Registering mDNS (Proxy): alpha._velorand._tcp.local on port {} ", c.ports[0])))
          << a.messages[0];
    }
  }
}

// The two registrations are independent: the refused agent service leaves its error in the log,
// between the two "Registering" lines, and the dashboard is still tried.
TEST(MDNSAnnouncement, AgentFailureIsLoggedAndTheDashboardStillRegistered) {
  auto a = announce(nodeOptions(), {"_velorand._tcp"});
  EXPECT_THAT(a.messages, ElementsAre(::testing::StartsWith("[DISCOVERY] Registering mDNS (Proxy): "),
                                      "[DISCOVERY] mDNS Registration FAILED: Invalid host name",
                                      "[DISCOVERY] Registering HTTP mDNS: alpha-http._http._tcp.local on port 80"));
  EXPECT_FALSE(a.announcement->agentRegistered());
  EXPECT_TRUE(a.announcement->dashboardRegistered());
}

// The two messages are the "Registering" lines; the refusal itself shows only in
// dashboardRegistered().
TEST(MDNSAnnouncement, DashboardFailureIsNotLogged) {
  auto a = announce(nodeOptions(), {"_http._tcp"});
  EXPECT_EQ(a.messages.size(), 2u);
  EXPECT_TRUE(a.announcement->agentRegistered());
  EXPECT_FALSE(a.announcement->dashboardRegistered());
}

// The announcement does not validate its input. A loopback-only machine yields no addresses and no
// interfaces, yet both services are still handed to the responder, which is the one to refuse
// them.
TEST(MDNSAnnouncement, EmptyNameAndNoAddressesArePassedOn) {
  auto o = nodeOptions();
  o.nodeName = "";
  o.interfaces = listerOf({iface("lo", 1, IFF_UP | IFF_LOOPBACK, {"127.0.0.1"})});
  auto a = announce(std::move(o));
  EXPECT_EQ(a.messages[0], "[DISCOVERY] Registering mDNS (Proxy): ._velorand._tcp.local on port 443 (Host: , IPs: [])");
  ASSERT_EQ(a.log->registered.size(), 2u);
  EXPECT_EQ(a.log->registered[0].instance, "");
  EXPECT_THAT(a.log->registered[0].txt, ElementsAre("version=0.1.2", "node="));
  EXPECT_THAT(a.log->registered[0].ips, IsEmpty());
  EXPECT_THAT(a.log->registered[0].interfaces, IsEmpty());
  EXPECT_EQ(a.log->registered[1].instance, "-http");
}

// The real responder refuses what it cannot announce, and the agent goes on.
TEST(MDNSAnnouncement, EmbeddedResponderRefusesNoInterfacesAndBadPorts) {
  // Both calls fail on checks made ahead of hostFor(), so the test opens no sockets and needs no
  // network. The first has a valid port and no interfaces; the second has an interface and a port
  // that does not fit in 16 bits.
  auto r = makeEmbeddedMDNSResponder();
  auto svc = agentServiceFor("alpha", 443, {"10.0.0.2"}, {});
  auto got = r->registerProxy(svc);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "no interface to announce on");
  svc = agentServiceFor("alpha", 70000, {}, {iface("bat0", 4, IFF_UP | IFF_MULTICAST, {"10.0.0.2"})});
  got = r->registerProxy(svc);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "invalid port 70000");
}

}  // namespace
}  // namespace velorand
