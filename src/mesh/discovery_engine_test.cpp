/*
 * Checks the discovery engine by feeding it datagrams or running its announcement cycle, then
 * reading what the registry holds, what was logged and what reached a socket. The engine's inputs
 * are replaced with a fake media server, a shell script in place of batctl, a written ARP table,
 * temporary sysfs trees and a fake clock. Simpler tests call handleDatagram or announce directly,
 * with no engine thread. Later ones join two engines: first by passing datagrams by hand, then
 * over loopback ports, and finally by broadcast between two network namespaces. Helpers passed to
 * an engine by reference or pointer are declared before it, so they outlive it.
 */
#include "mesh/discovery_engine.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/fake_media_server.h"
#include "testing/netns_pair.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using testing::envWithClock;
using testing::FakeMediaServer;
using testing::LogCapture;
using testing::TempDir;
using testing::waitUntil;

// A loopback UDP socket on a free port that collects what is sent to it.
struct UDPSink {
  Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  // Binding with port 0 left in the address lets the kernel choose a free port, and getsockname
  // reads that choice back into port.
  UDPSink() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Waits up to the given time for the first datagram, then 20 ms for each further one, and
  // returns once the socket stays quiet. An empty result therefore costs the whole wait. The
  // buffer is twice kMaxDatagram, so a datagram within that limit is never cut here.
  std::vector<std::string> drain(std::chrono::milliseconds wait = 200ms) {
    std::vector<std::string> out;
    char buf[4096];
    pollfd p{fd.get(), POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(out.empty() ? wait.count() : 20)) > 0) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// The sink closes its socket on return, which leaves the port unbound again for the engine under
// test to listen on.
int freeUDPPort() {
  UDPSink s;
  return s.port;
}

void sendTo(int port, std::string_view bytes) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(s.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Builds a script that ignores its arguments and prints the table. The table sits in its own file,
// so its text needs no shell quoting. The directory must outlive every watcher that runs the
// script.
std::string fakeBatctl(const TempDir& dir, const std::string& table) {
  dir.write("table.txt", table);
  return dir.write("batctl", "#!/bin/sh\ncat '" + (dir.path() / "table.txt").string() + "'\n", true).string();
}

// No real interfaces: nothing is broadcast off this machine and no address counts as our own.
Env withoutInterfaces(Env env) {
  env.interfaces = [] { return std::vector<NetInterface>{}; };
  return env;
}

// DiscoveryOptions keeps a bare pointer to its Env. A function-local static stays valid for any
// engine that is handed this one.
const Env* noInterfaces() {
  static const Env kWithout = withoutInterfaces(Env::system());
  return &kWithout;
}

// Fills each address both as text and as a number, since callers of the interface list may use
// either form.
NetInterface iface(std::string name, unsigned flags, std::vector<std::pair<std::string, std::string>> v4) {
  NetInterface n{.name = std::move(name), .flags = flags};
  for (const auto& [ip, mask] : v4) {
    IfAddress a{.ip = ip, .netmask = mask};
    in_addr x{}, m{};
    ::inet_pton(AF_INET, ip.c_str(), &x);
    ::inet_pton(AF_INET, mask.c_str(), &m);
    a.ipv4 = ntohl(x.s_addr);
    a.mask4 = ntohl(m.s_addr);
    n.addrs.push_back(a);
  }
  return n;
}

// lower_eth1 sorts before lower_wlan0, so eth1 answers although it was created second, and the
// blanks around its address are trimmed. The address of bat0 itself is a decoy that must not be
// returned.
TEST(NodeMAC, PrefersBatmanHardInterfacesInNameOrder) {
  TempDir root;
  root.write("bat0/lower_wlan0", "");
  root.write("bat0/lower_eth1", "");
  root.write("bat0/address", "ff:ff:ff:ff:ff:ff\n");
  root.write("eth1/address", " aa:bb:cc:00:00:e1 \n");
  root.write("wlan0/address", "aa:bb:cc:00:00:01\n");
  EXPECT_EQ(nodeMACFrom(root.path()), "aa:bb:cc:00:00:e1");

  root.write("eth1/address", "  \n");  // empty: the next hard interface answers
  EXPECT_EQ(nodeMACFrom(root.path()), "aa:bb:cc:00:00:01");

  TempDir noBat;
  noBat.write("wlan0/address", "aa:bb:cc:00:00:02\n");
  EXPECT_EQ(nodeMACFrom(noBat.path()), "aa:bb:cc:00:00:02");
  // With neither bat0 nor wlan0 present the answer is an empty string, which ensureNodeMAC treats
  // as not found yet.
  TempDir empty;
  EXPECT_EQ(nodeMACFrom(empty.path()), "");

  // The address files are read through the seam it is handed, not from the disk.
  Env env = Env::system();
  // The root named below exists only inside this function, so a read that bypassed it would find
  // nothing and the result would be empty.
  env.files.read = [](const std::filesystem::path& p, size_t) -> Result<std::string> {
    if (p == "/no-such-sys/wlan0/address") return std::string("aa:bb:cc:00:00:03\n");
    return fail("open " + p.string() + ": no such file or directory");
  };
  EXPECT_EQ(nodeMACFrom("/no-such-sys", env.files), "aa:bb:cc:00:00:03");
}

// A lookup that finds nothing leaves the MAC empty, so a later call can try again. The first
// address found is then kept, even when the file changes afterwards.
TEST(NodeMAC, EnsureFillsOnceAndKeepsAGivenMAC) {
  TempDir root;
  StreamRegistry reg;
  MediaMTXController mtx;
  MeshWatcher w;
  LogCapture logs;
  DiscoveryEngine e(reg, mtx, w, DiscoveryOptions{.nodeName = "n1"});
  e.ensureNodeMAC(root.path());
  EXPECT_EQ(e.nodeMAC(), "");
  root.write("wlan0/address", "aa:bb:cc:00:00:02\n");
  e.ensureNodeMAC(root.path());
  EXPECT_EQ(e.nodeMAC(), "aa:bb:cc:00:00:02");
  EXPECT_TRUE(logs.contains("[DISCOVERY] node MAC aa:bb:cc:00:00:02 (batman hard interface)"));
  root.write("wlan0/address", "aa:bb:cc:00:00:03\n");
  e.ensureNodeMAC(root.path());
  EXPECT_EQ(e.nodeMAC(), "aa:bb:cc:00:00:02");

  // A MAC set in the options counts as already filled, so the address now in the wlan0 file does
  // not replace it.
  DiscoveryEngine given(reg, mtx, w, DiscoveryOptions{.nodeName = "n1", .nodeMAC = "02:00:00:00:00:09"});
  given.ensureNodeMAC(root.path());
  EXPECT_EQ(given.nodeMAC(), "02:00:00:00:00:09");
}

TEST(DiscoveryHelpers, SimPeersBroadcastTargetsAndOwnAddresses) {
  // The blank before 9002 makes that element unreadable as an integer, so it is dropped rather
  // than trimmed. 70000 is dropped as well, being beyond the 65535 that a 16-bit UDP port can
  // hold.
  EXPECT_EQ(parseSimPeers("9001, 9002,abc,0,-5,9003,,70000"), (std::vector<int>{9001, 9003}));
  EXPECT_TRUE(parseSimPeers("").empty());

  const std::vector<NetInterface> ifs{
      iface("lo", IFF_UP | IFF_LOOPBACK, {{"127.0.0.1", "255.0.0.0"}}),
      iface("br-lan", IFF_UP | IFF_BROADCAST, {{"192.168.1.20", "255.255.255.0"}, {"10.41.0.1", "255.255.0.0"}}),
      iface("wg0", IFF_UP | IFF_POINTOPOINT, {{"10.9.0.1", "255.255.255.0"}}),
      iface("eth9", IFF_BROADCAST, {{"172.16.0.1", "255.255.0.0"}}),  // down
  };
  EXPECT_EQ(broadcastTargets(ifs), (std::vector<std::string>{"192.168.1.255", "10.41.255.255"}));
  auto own = ownAddresses(ifs);
  EXPECT_FALSE(own.contains("127.0.0.1"));
  // Unlike the broadcast targets, own addresses do not depend on the flags: the point-to-point wg0
  // and the down eth9 both count.
  for (const char* kept : {"192.168.1.20", "10.9.0.1", "172.16.0.1"}) EXPECT_TRUE(own.contains(kept)) << kept;
}

// The originator table gives one MAC a quality of 201. The records below differ in what they say
// about their holder, which decides whether the rating is 255, a table value or 1.
TEST(DiscoveryReceive, CorrectsRatesAndFilters) {
  TempDir dir;
  StreamRegistry reg;
  MediaMTXController mtx;
  MeshWatcher w(MeshWatcherOptions{.batctlPath = fakeBatctl(dir, " * aa:bb:cc:dd:ee:01 0.5s (201) aa:bb:cc:dd:ee:02 [wlan0]\n")});
  DiscoveryEngine e(reg, mtx, w, DiscoveryOptions{.nodeName = "me"});
  e.setOwnAddresses({"10.41.0.1"});

  // With no SourceNode the holder becomes the address the datagram came from. The old LastSeen
  // does not keep the record out.
  e.handleDatagram(R"({"ID":"cam1","LastSeen":"2024-01-01T00:00:00Z"})", "10.0.0.7");
  auto a = reg.get("cam1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sourceNode, "10.0.0.7");
  EXPECT_EQ(a->sourceIP, "10.0.0.7");
  EXPECT_EQ(a->tq, 255) << "an address is rated as a direct hop";

  // "self" means the local node in a registry, so a received one is replaced by the sender's
  // address; kept as it is, it would pass for this node's own stream. The claimed SourceIP and TQ
  // are overwritten too, the TQ by looking up SourceMAC in the table.
  e.handleDatagram(R"({"ID":"cam2","SourceNode":"self","SourceIP":"1.2.3.4","TQ":200,"SourceMAC":"aa:bb:cc:dd:ee:01"})", "10.0.0.8");
  auto b = reg.get("cam2");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->sourceNode, "10.0.0.8");
  EXPECT_EQ(b->sourceIP, "10.0.0.8");
  EXPECT_EQ(b->tq, 201) << "the TQ comes from the originator table, not the sender";

  e.handleDatagram(R"({"ID":"cam3","SourceNode":"node-b","SourceMAC":"aa:bb:cc:dd:ee:77"})", "10.0.0.9");
  ASSERT_TRUE(reg.get("cam3"));
  EXPECT_EQ(reg.get("cam3")->tq, 1) << "an unknown holder is stored with TQ 1";
  EXPECT_EQ(reg.get("cam3")->sourceNode, "node-b");

  const size_t before = reg.size();
  e.handleDatagram(R"({"ID":"own"})", "10.41.0.1");  // our own broadcast coming back
  e.handleDatagram("not json", "10.0.0.7");
  // From here on come a cut-off object, an ID and a TQ of the wrong JSON type, an array at top
  // level, and braces nested as deep as a datagram of kMaxDatagram bytes allows.
  e.handleDatagram(R"({"ID":"cut")", "10.0.0.7");
  e.handleDatagram(R"({"ID":7})", "10.0.0.7");
  e.handleDatagram(R"({"ID":"x","TQ":"high"})", "10.0.0.7");
  e.handleDatagram(R"(["ID"])", "10.0.0.7");
  e.handleDatagram(std::string(2048, '{'), "10.0.0.7");
  EXPECT_EQ(reg.size(), before);
  EXPECT_FALSE(reg.get("own"));
}

TEST(DiscoveryReceive, RecordsPastTheFieldLimitsAndOneLinksManyAddressesAreCut) {
  TempDir dir;
  // One host on twenty addresses, as its ARP entries show: one MAC for all.
  std::string arp = "IP address       HW type     Flags       HW address            Mask     Device\n";
  // Each row maps another address to the same MAC, which lets the cap on one sender be counted per
  // link instead of per address.
  for (int i = 1; i <= 20; ++i) arp += "10.0.3." + std::to_string(i) + " 0x1 0x2 02:00:00:00:03:01 * bat0\n";
  auto arpFile = dir.write("arp", arp);
  StreamRegistry reg;
  MediaMTXController mtx;
  MeshWatcher w(MeshWatcherOptions{.arpPath = arpFile.string()});
  DiscoveryEngine e(reg, mtx, w, DiscoveryOptions{.nodeName = "me", .env = noInterfaces()});

  auto datagram = [](Stream s) { return streamToJSON(s); };
  // These sit exactly on the limits for ID and holder. Each refused case below is one character
  // past a limit: 257, 65, 18 for a MAC, 33 for a status and 46 for an address.
  const std::string id256(256, 'i'), holder64(64, 'n');
  struct Case {
    const char* name;
    Stream s;
    bool kept;
  } cases[] = {
      {"longest fields", Stream{.id = id256, .sourceNode = holder64, .sourceMAC = "aa:bb:cc:dd:ee:ff", .status = std::string(32, 's')},
       true},
      {"id too long", Stream{.id = id256 + "x"}, false},
      {"holder too long", Stream{.id = "h", .sourceNode = holder64 + "x"}, false},
      {"MAC too long", Stream{.id = "m", .sourceMAC = "aa:bb:cc:dd:ee:ff0"}, false},
      {"status too long", Stream{.id = "s", .status = std::string(33, 's')}, false},
      {"sender's address too long", Stream{.id = "a", .sourceIP = std::string(46, '1')}, false},
  };
  // The overlong SourceIP is refused even though a received SourceIP is replaced by the sender's
  // address, so the limits apply to the record as it arrived.
  for (const auto& c : cases) {
    e.handleDatagram(datagram(c.s), "10.0.0.7");
    EXPECT_EQ(reg.get(c.s.id) != nullptr, c.kept) << c.name;
  }

  const size_t before = reg.size();
  // Fourteen streams from each of twenty addresses make 280 offers against a cap of 256. No
  // address alone comes near the cap, so only a count shared across the link can stop them. It
  // fills in the thirteenth round: 12 x 20 = 240, plus the first 16 addresses.
  for (int i = 0; i < 14; ++i)
    for (int a = 1; a <= 20; ++a)
      e.handleDatagram(datagram(Stream{.id = "f" + std::to_string(a) + "-" + std::to_string(i)}),
                       "10.0.3." + std::to_string(a));
  EXPECT_EQ(reg.size() - before, StreamRegistry::kMaxRemotePerSender) << "twenty addresses of one link made room for more";
  e.handleDatagram(datagram(Stream{.id = "elsewhere"}), "10.0.4.1");
  EXPECT_TRUE(reg.get("elsewhere")) << "another sender was held back";
}

TEST(DiscoveryAnnounce, OwnStreamsBeaconAndLocalClientsGoToEachPeer) {
  FakeMediaServer srv;
  // Only cam1 should be announced: "pulled" is ready but fetched from elsewhere, and "idle" has a
  // publisher type but is not ready.
  srv.setPaths({{"cam1", true, "rtmpConn"}, {"pulled", true, "rtspSource"}, {"idle", false, "rtmpConn"}});
  StreamRegistry reg;
  MediaMTXController mtx(MediaMTXControllerOptions{.apiURL = srv.url()});
  MeshWatcher w;
  UDPSink peer1, peer2;
  // The middle sim peer, " 1", has a leading blank and is dropped by the parser, which leaves the
  // two sinks as the only targets.
  DiscoveryEngine e(reg, mtx, w,
                    DiscoveryOptions{.nodeName = "alpha",
                                     .nodeMAC = "02:00:00:00:00:0a",
                                     .simPeers = std::to_string(peer1.port) + ", 1," + std::to_string(peer2.port),
                                     .position = [] { return GeoPosition{47.5, 8.25}; },
                                     .env = noInterfaces()});
  // localAnnounced marks a client that announced itself to this node, and it is what lets the
  // record go out. Its made-up MAC shows whether the node puts in its own.
  reg.addOrUpdate(Stream{.id = "phone", .sourceNode = "LOCAL-CLIENT", .sourceMAC = "ff:ee", .localAnnounced = true});
  // A stream held by another node must stay in the registry without being sent on.
  reg.addOrUpdate(Stream{.id = "far", .sourceNode = "beta", .sourceIP = "10.0.0.2", .tq = 90});
  // A peer's client, heard from the peer: the peer announces it, not this node.
  e.handleDatagram(R"({"ID":"their-phone","SourceNode":"LOCAL-CLIENT"})", "10.0.0.2");
  ASSERT_TRUE(reg.get("their-phone"));
  // The media server does not list this path, so the announcement cycle has to remove it before
  // sending.
  reg.addOrUpdate(Stream{.id = "gone", .sourceNode = "self"});

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  e.announce(sock.get());

  EXPECT_FALSE(reg.get("gone")) << "a local path that went away is pruned at once";
  ASSERT_TRUE(reg.get("cam1"));
  EXPECT_EQ(reg.get("cam1")->sourceNode, "self");
  EXPECT_EQ(reg.get("cam1")->lat, 47.5);
  EXPECT_FALSE(reg.get("pulled"));
  EXPECT_FALSE(reg.get("idle"));

  auto got1 = peer1.drain();
  auto got2 = peer2.drain();
  ASSERT_EQ(got1.size(), 3u) << "cam1, the beacon and the LOCAL-CLIENT record";
  EXPECT_EQ(got1.size(), got2.size());
  std::map<std::string, Stream> byID;
  for (const auto& d : got1) {
    auto s = streamFromJSON(d);
    ASSERT_TRUE(s) << d;
    EXPECT_EQ(d.find('\n'), std::string::npos);
    byID[s->id] = *s;
  }
  // The registry keeps "self" for a local stream, while the datagram carries the node's name,
  // because "self" would mean something else at the receiver.
  EXPECT_EQ(byID["cam1"].sourceNode, "alpha");
  EXPECT_EQ(byID["cam1"].sourceMAC, "02:00:00:00:00:0a");
  // SourceIP and TQ leave unset: the receiver takes the address from the datagram and rates the
  // link itself.
  EXPECT_EQ(byID["cam1"].sourceIP, "");
  EXPECT_EQ(byID["cam1"].tq, 0);
  EXPECT_EQ(byID["cam1"].lon, 8.25);
  EXPECT_EQ(byID["node:alpha"].sourceNode, "alpha");
  EXPECT_EQ(byID["phone"].sourceNode, "LOCAL-CLIENT");
  EXPECT_EQ(byID["phone"].sourceMAC, "02:00:00:00:00:0a") << "every holder announces with its own MAC";
  EXPECT_FALSE(byID.contains("far"));
  EXPECT_FALSE(byID.contains("their-phone"));

  // Listing fails: the node's paths are pruned; beacon and client records still go out.
  srv.stop();
  e.announce(sock.get());
  EXPECT_FALSE(reg.get("cam1"));
  auto again = peer1.drain();
  // The two are the beacon and the phone record, neither of which depends on the media server's
  // answer.
  EXPECT_EQ(again.size(), 2u);
}

// The server has no paths, so each cycle sends the beacon alone. While no MAC is found the field
// is left out entirely, and the next cycle looks again and picks up the address written in
// between.
TEST(DiscoveryAnnounce, NoMACYetMeansNoSourceMAC) {
  FakeMediaServer srv;
  TempDir noSys;
  StreamRegistry reg;
  MediaMTXController mtx(MediaMTXControllerOptions{.apiURL = srv.url()});
  MeshWatcher w;
  UDPSink peer;
  DiscoveryEngine e(reg, mtx, w,
                    DiscoveryOptions{.nodeName = "alpha", .simPeers = std::to_string(peer.port),
                                     .sysClassNet = noSys.path(), .env = noInterfaces()});
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  e.announce(sock.get());
  auto got = peer.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find("SourceMAC"), std::string::npos) << got[0];
  noSys.write("wlan0/address", "aa:bb:cc:00:00:05\n");
  e.announce(sock.get());
  got = peer.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("SourceMAC":"aa:bb:cc:00:00:05")"), std::string::npos) << got[0];
}

TEST(DiscoveryReceive, FloodsStopAtTheRegistryCapsAndAreReportedOnceAMinute) {
  FakeClock clock;
  // The registry and the engine's report pacing share this clock, so a minute passes only when the
  // test advances it.
  const Env env = envWithClock(clock);
  StreamRegistry reg{clock};
  MediaMTXController mtx;
  MeshWatcher w;
  DiscoveryEngine e(reg, mtx, w, DiscoveryOptions{.nodeName = "me", .env = &env});
  LogCapture logs;
  auto reports = [&] {
    std::vector<std::string> out;
    for (const auto& l : logs.lines())
      if (l.find("registry full") != std::string::npos) out.push_back(l);
    return out;
  };
  auto datagram = [](const std::string& id, double lat = 0) {
    return streamToJSON(Stream{.id = id, .lat = lat});
  };

  const size_t perSender = StreamRegistry::kMaxRemotePerSender;
  // Of these 296 offers 40 are refused. The first refusal is reported at once with a count of 1,
  // and the other 39 are only counted.
  for (size_t i = 0; i < perSender + 40; ++i) e.handleDatagram(datagram("f" + std::to_string(i)), "10.0.0.66");
  EXPECT_EQ(reg.size(), perSender);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_NE(reports()[0].find("[DISCOVERY] registry full: dropping new streams from 10.0.0.66 (256 streams or 192 KiB "
                              "held from this sender; 1 dropped since the last report)"),
            std::string::npos)
      << reports()[0];
  // Refreshing a held stream is not a refusal, so it adds nothing to the count checked below.
  e.handleDatagram(datagram("f0", 12.5), "10.0.0.66");
  EXPECT_EQ(reg.get("f0")->lat, 12.5) << "a stream already held is still refreshed";

  // Only the wall clock jumps here. The pacing must follow elapsed time, or this hour would
  // trigger a second report.
  clock.stepWall(1h);  // not a minute passing
  e.handleDatagram(datagram("more"), "10.0.0.66");
  clock.advance(59s);
  e.handleDatagram(datagram("more"), "10.0.0.66");
  EXPECT_EQ(reports().size(), 1u) << "more than one line within a minute";
  clock.advance(1s);
  e.handleDatagram(datagram("more"), "10.0.0.66");
  // The count is 42: 39 left over from the flood, two refused within the minute, and the one that
  // triggers this report.
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_NE(reports()[1].find("(256 streams or 192 KiB held from this sender; 42 dropped since the last report)"),
            std::string::npos)
      << reports()[1];

  // The whole table: many senders, each under its own cap.
  for (int sender = 1; reg.size() < StreamRegistry::kMaxRemote; ++sender)
    for (size_t i = 0; i < perSender; ++i)
      e.handleDatagram(datagram("s" + std::to_string(sender) + "-" + std::to_string(i)),
                       "10.0.1." + std::to_string(sender));
  // The first flood already holds 256 places, so fifteen more senders with 256 streams each bring
  // the table to 4096.
  EXPECT_EQ(reg.size(), StreamRegistry::kMaxRemote);
  // Lets the pacing interval pass so that the next refusal is reported. The count starts again
  // after each report, hence 1 below.
  clock.advance(1min);
  e.handleDatagram(datagram("one-too-many"), "10.0.9.9");
  EXPECT_FALSE(reg.get("one-too-many"));
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_NE(reports()[2].find("[DISCOVERY] registry full: dropping new streams from 10.0.9.9 (4096 streams or 3072 KiB "
                              "held from peers; 1 dropped since the last report)"),
            std::string::npos)
      << reports()[2];
}

// Two nodes' engines exchanging their datagrams through the test, on one fake clock, each with
// a janitor sweep (TTL 30 s) per 5 s announcement cycle.
struct ExchangedPair {
  struct Node {
    // Members are initialized in declaration order. The engine's options need the address of env
    // and the port of sink, and mtx needs the server's URL, so all three must stand before their
    // users.
    Env env;
    StreamRegistry reg;
    FakeMediaServer srv;  // no paths: only the beacon and client records go out
    MediaMTXController mtx;
    MeshWatcher watcher;
    UDPSink sink;  // what the node sends
    DiscoveryEngine engine;
    std::string address;
    // The last MAC part is the first two letters of the name, giving "al" and "be". It is not
    // always hexadecimal, but it tells the nodes apart and stays within the 17-character limit.
    Node(const FakeClock& clock, const std::string& name, std::string addr)
        : env(withoutInterfaces(envWithClock(clock))),
          reg(clock),
          mtx(MediaMTXControllerOptions{.apiURL = srv.url()}),
          engine(reg, mtx, watcher,
                 DiscoveryOptions{.nodeName = name, .nodeMAC = "02:00:00:00:00:" + name.substr(0, 2),
                                  .simPeers = std::to_string(sink.port), .env = &env}),
          address(std::move(addr)) {}
  };
  FakeClock clock;
  Node a{clock, "alpha", "10.0.0.1"}, b{clock, "beta", "10.0.0.2"};
  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::vector<std::string> sentByB;

  // Five seconds on: both sweep, announce, and hear each other.
  void cycle() {
    // Both nodes share the clock, so one step ages both registries. Sweeping before announcing
    // means an expired record is not sent once more in the same cycle.
    clock.advance(5s);
    for (Node* n : {&a, &b}) n->reg.sweep(30s);
    a.engine.announce(sock.get());
    // The datagrams are handed over under the node's pretended address, since the loopback source
    // would be the same for both. Beta hears alpha before it announces, so a wrongly repeated
    // record would show up in sentByB within the same cycle.
    for (const auto& d : a.sink.drain()) b.engine.handleDatagram(d, a.address);
    b.engine.announce(sock.get());
    for (const auto& d : b.sink.drain()) {
      sentByB.push_back(d);
      a.engine.handleDatagram(d, b.address);
    }
  }
};

TEST(DiscoveryLocalClients, ARecordLearnedFromAPeerIsNotAnnouncedAgainAndEndsWithItsOrigin) {
  ExchangedPair p;
  p.a.reg.addOrUpdate(Stream{.id = "phone", .sourceNode = "LOCAL-CLIENT", .status = "online", .localAnnounced = true});
  p.cycle();
  auto learned = p.b.reg.get("phone");
  ASSERT_TRUE(learned) << "beta never heard alpha's client";
  EXPECT_EQ(learned->sourceIP, "10.0.0.1") << "a route request must go to the origin";
  // The mark does not survive the trip between nodes. If it did, beta would announce the phone
  // too, and the two copies could keep refreshing each other after the client had gone.
  EXPECT_FALSE(learned->localAnnounced);

  // The client stops announcing to alpha; both copies must go within TTL and a cycle or two.
  int aGoneAt = -1, bGoneAt = -1;
  // The first cycle ended at 5 s. The limit of 120 s ends the loop even if a record never expires,
  // and its result then stays -1.
  for (int t = 10; t <= 120; t += 5) {
    p.cycle();
    if (aGoneAt < 0 && !p.a.reg.get("phone")) aGoneAt = t;
    if (bGoneAt < 0 && !p.b.reg.get("phone")) bGoneAt = t;
  }
  for (const auto& d : p.sentByB) EXPECT_EQ(d.find(R"("ID":"phone")"), std::string::npos) << "beta announced " << d;
  // The client was last seen at 0 s. At 30 s its age equals the TTL and it survives; the sweep at
  // 35 s removes it.
  EXPECT_EQ(aGoneAt, 35) << "alpha's own client record outlived its TTL (-1: never went)";
  // Alpha last announced the phone at 30 s, so beta's copy reaches exactly 30 s of age at 60 s and
  // goes with the sweep at 65 s.
  EXPECT_EQ(bGoneAt, 65) << "beta's copy outlived its origin's announcements by more than the TTL (-1: never went)";
  EXPECT_TRUE(p.a.reg.get("node:beta") && p.b.reg.get("node:alpha")) << "the exchange itself stopped working";
}

// One node of a loopback mesh: its own media server, registry, watcher and engine thread.
struct LoopbackNode {
  FakeMediaServer srv;
  StreamRegistry reg;
  MediaMTXController mtx;
  MeshWatcher watcher;
  DiscoveryEngine engine;
  // Declared last and so destroyed first: its destructor requests a stop and joins while the
  // engine and registry still exist, also when a failed assertion leaves the test early.
  std::jthread thread;
  LoopbackNode(const std::string& name, const std::string& mac, int port, int peerPort, const std::string& batctl)
      : mtx(MediaMTXControllerOptions{.apiURL = srv.url()}),
        watcher(MeshWatcherOptions{.batctlPath = batctl}),
        engine(reg, mtx, watcher,
               DiscoveryOptions{.nodeName = name, .nodeMAC = mac, .udpPort = port,
                                .simPeers = std::to_string(peerPort), .announceInterval = 20ms,
                                .env = noInterfaces()}) {}
  void start() {
    // The thread holds a pointer to this node, so the node must stay in place while it runs.
    thread = std::jthread([this](std::stop_token st) { engine.run(st); });
  }
};

TEST(DiscoveryLoopback, TwoEnginesLearnEachOthersStreams) {
  TempDir dir;
  // Both nodes read the same table, and each rates the other by the MAC in the datagram: 230 for
  // alpha's streams at beta and 120 for beta's at alpha.
  const std::string batctl = fakeBatctl(dir,
                                        " * 02:00:00:00:00:0a 0.1s (230) 02:00:00:00:00:0a [wlan0]\n"
                                        " * 02:00:00:00:00:0b 0.1s (120) 02:00:00:00:00:0b [wlan0]\n");
  const int portA = freeUDPPort(), portB = freeUDPPort();
  LoopbackNode a("alpha", "02:00:00:00:00:0a", portA, portB, batctl);
  LoopbackNode b("beta", "02:00:00:00:00:0b", portB, portA, batctl);
  a.srv.setPaths({{"camA", true, "rtmpConn"}});
  // Beta also has camA, but as a pulled path. It must not count as beta's own stream, or it would
  // hide that alpha holds it.
  b.srv.setPaths({{"camB", true, "rtmpConn"}, {"camA", true, "rtspSource"}});
  a.start();
  b.start();

  ASSERT_TRUE(waitUntil([&] { return b.reg.get("camA") && a.reg.get("camB"); }, 10s))
      << "the engines never learned each other's streams";
  auto atB = b.reg.get("camA");
  EXPECT_EQ(atB->sourceNode, "alpha");
  EXPECT_EQ(atB->sourceIP, "127.0.0.1");
  EXPECT_EQ(atB->sourceMAC, "02:00:00:00:00:0a");
  EXPECT_EQ(atB->tq, 230);
  EXPECT_EQ(a.reg.get("camB")->tq, 120);
  EXPECT_TRUE(a.reg.get("node:beta"));
  EXPECT_TRUE(b.reg.get("node:alpha"));

  // Junk and oversized datagrams change nothing and leave the receiver working.
  const size_t before = b.reg.size();
  // With 3000 characters in one field the datagram exceeds kMaxDatagram, so the receiver cannot
  // take it whole.
  std::string big = R"({"ID":"big","SourceNode":")" + std::string(3000, 'x') + R"("})";
  sendTo(portB, big);
  sendTo(portB, "\xff\xfe garbage");
  // Sent last on purpose: once this record is in the registry, the two datagrams before it have
  // been dealt with, and their absence means they were refused.
  sendTo(portB, R"({"ID":"late","SourceNode":"gamma"})");
  ASSERT_TRUE(waitUntil([&] { return b.reg.get("late") != nullptr; })) << "the receiver stopped after junk";
  EXPECT_FALSE(b.reg.get("big"));
  EXPECT_EQ(b.reg.size(), before + 1);

  // Both are asked to stop before either is joined, so they wind down at the same time.
  a.thread.request_stop();
  b.thread.request_stop();
  a.thread.join();
  b.thread.join();
}

TEST(DiscoveryLoopback, PortInUseEndsTheEngineSilently) {
  UDPSink taken;
  StreamRegistry reg;
  MediaMTXController mtx;
  MeshWatcher w;
  LogCapture logs;
  DiscoveryEngine e(reg, mtx, w, DiscoveryOptions{.nodeName = "n", .nodeMAC = "m", .udpPort = taken.port, .env = noInterfaces()});
  // Nothing requests a stop on this source, so run can only return because the port is taken;
  // otherwise the test would hang.
  std::stop_source never;
  e.run(never.get_token());  // returns at once
  EXPECT_TRUE(logs.lines().empty());
}

// --- real broadcast between two network namespaces -------------------------------------

TEST(DiscoveryNetns, RealBroadcastBetweenNamespaces) {
  // Namespaces cannot be created on every machine, so the test is skipped with the reason given.
  if (auto why = testing::NetnsPair::unavailable()) GTEST_SKIP() << *why;
  auto ns = testing::NetnsPair::create({.tag = "vd", .ifA = "veA", .ifB = "veB", .addrA = "10.77.0.1/24",
                                        .addrB = "10.77.0.2/24"});
  ASSERT_TRUE(ns) << ns.error().text;
  TempDir dir;
  const std::string batctl = fakeBatctl(dir,
                                        " * 02:00:00:00:00:0a 0.1s (211) 02:00:00:00:00:0a [wlan0]\n"
                                        " * 02:00:00:00:00:0b 0.1s (199) 02:00:00:00:00:0b [wlan0]\n");
  // A fixed port serves both nodes, because each namespace has its own set of ports.
  const int port = 19998;
  // Kept outside the node threads so the test can read them, and declared before the threads so
  // they outlive them.
  StreamRegistry regA, regB;
  std::atomic<int> ready{0};
  auto node = [&](const std::string& name, const std::string& mac, const std::string& path, StreamRegistry& reg) {
    // The strings are copied because the parameters are gone once node returns, while the registry
    // is used by reference. Everything is built inside the thread, so that its sockets open in
    // that thread's namespace.
    return [&, name, mac, path](std::stop_token st) {
      FakeMediaServer srv;  // listens on the namespace's own loopback
      srv.setPaths({{path, true, "rtmpConn"}});
      MediaMTXController mtx(MediaMTXControllerOptions{.apiURL = srv.url()});
      MeshWatcher w(MeshWatcherOptions{.batctlPath = batctl});
      // The default Env is used here, since the broadcast targets must come from the namespace's
      // real interfaces. No sim peers are set, so broadcast is the only way across.
      DiscoveryEngine e(reg, mtx, w,
                        DiscoveryOptions{.nodeName = name, .nodeMAC = mac, .udpPort = port, .announceInterval = 50ms});
      ++ready;
      e.run(st);
    };
  };
  auto ta = testing::startInNetns((*ns)->a(), node("alpha", "02:00:00:00:00:0a", "camA", regA));
  auto tb = testing::startInNetns((*ns)->b(), node("beta", "02:00:00:00:00:0b", "camB", regB));
  ASSERT_TRUE(waitUntil([&] { return regA.get("camB") && regB.get("camA"); }, 10s))
      << "the broadcasts did not cross the veth pair";
  EXPECT_EQ(regB.get("camA")->sourceIP, "10.77.0.1");
  EXPECT_EQ(regB.get("camA")->sourceNode, "alpha");
  EXPECT_EQ(regB.get("camA")->tq, 211);
  EXPECT_EQ(regA.get("camB")->sourceIP, "10.77.0.2");
  EXPECT_EQ(regA.get("camB")->tq, 199);
  // A node's own broadcast reaches itself too and is ignored: no remote copy of its stream.
  EXPECT_EQ(regA.get("camA")->sourceNode, "self");
  EXPECT_EQ(regB.get("camB")->sourceNode, "self");
}

}  // namespace
}  // namespace velorand
