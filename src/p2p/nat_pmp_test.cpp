/*
 * Tests the NAT-PMP packet codec, the choice of gateway from a route table, and NATPortMapping
 * itself. The codec and route tests are pure and compare fixed bytes and text with expected
 * results. The NATPMPGateway tests build two joined network namespaces, run miniupnpd in one and
 * start the mapping from the other, then check both the mapping's state() and the daemon's
 * nftables rules. Renewal and retry times run on a FakeClock, so waits of minutes are made by
 * advancing it, while waitUntil covers work done by other threads and processes.
 */
#include "p2p/nat_pmp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/subprocess.h"
#include "crypto/encoding.h"
#include "p2p/stream_pair_test_util.h"
#include "testing/netns_pair.h"
#include "testing/test_support.h"

namespace velorand::p2p {
namespace {

using namespace std::chrono_literals;

TEST(NATPMPCodec, RequestsAndAnswers) {
  // Version 0, opcode 2 for TCP, two reserved bytes, then both ports and the lifetime in
  // big-endian order: 4243 is 0x1093 and 7200 is 0x00001c20.
  EXPECT_EQ(hexEncode(encodeNATPMPMapRequest(4243, 4243, 7200)), "00020000109310930000" "1c20");
  EXPECT_EQ(hexEncode(encodeNATPMPAddressRequest()), "0000");

  // A whole answer is 16 bytes: version, opcode, 2 bytes of result, 4 of the gateway's epoch, both
  // ports and 4 of lifetime. In the granted case 0x82 is opcode 130 and 0x0e10 is 3600 seconds;
  // the truncated case stops after 12 bytes, before the lifetime.
  struct Case {
    const char* name;
    const char* hex;
    const char* error;  // nullptr: parses
  } maps[] = {
      {"granted", "0082000000002ffe1093109300000e10", nullptr},
      {"refused", "0082000200002ffe1093109300000e10", "nat-pmp: not authorized or refused (2)"},
      {"out of resources", "0082000400002ffe1093000000000000", "nat-pmp: out of resources (4)"},
      {"another version", "0182000000002ffe1093109300000e10", "nat-pmp: version 1"},
      {"a UDP mapping", "0081000000002ffe1093109300000e10", "nat-pmp: opcode 129 where 130 was expected"},
      {"truncated", "0082000000002ffe10931093", "nat-pmp: short answer"},
  };
  for (const auto& c : maps) {
    auto r = parseNATPMPMapResponse(hexBytes(c.hex));
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->internalPort, 4243);
      EXPECT_EQ(r->externalPort, 4243);
      EXPECT_EQ(r->lifetimeSeconds, 3600u);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
  }
  // The address follows the epoch in network order, so 0b000001 reads as 11.0.0.1. The second
  // packet differs in its result code, 3, which must make the parse fail although an address is
  // present.
  EXPECT_EQ(*parseNATPMPAddressResponse(hexBytes("0080000000002ffe0b000001")), "11.0.0.1");
  EXPECT_FALSE(parseNATPMPAddressResponse(hexBytes("0080000300002ffe0b000001")));
}

TEST(NATPMPCodec, DefaultGatewayIsTheDefaultRouteWithTheLowestMetric) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Addresses as a little-endian machine prints them (the test machines and the routers are).
  const std::string routes = header +
                             "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                             "wwan0\t00000000\t0101A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
                             "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                             "tun0\t00000000\t0A0A0A0A\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";  // no gateway flag
  // Three rows have destination 0. The tun0 row has the lowest metric but its flags, 0001, lack
  // the gateway bit 0002, so it drops out; eth0 with 100 then beats wwan0 with 200. 0100A8C0 is
  // read from its last byte back: C0.A8.00.01, or 192.168.0.1.
  EXPECT_EQ(defaultGatewayFromRoutes(routes), "192.168.0.1");
  EXPECT_EQ(defaultGatewayFromRoutes(header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"),
            std::nullopt);
  EXPECT_EQ(defaultGatewayFromRoutes(""), std::nullopt);
}

// Against Debian's miniupnpd as the gateway: our side in one namespace, the gateway in the
// other with an "external" interface, nftables chains for the daemon to fill, and the
// daemon answering NAT-PMP on the inner link only.
class NATPMPGateway : public ::testing::Test {
 protected:
  // Skips where namespaces or the tools are unavailable, and otherwise builds the network before
  // the daemon starts, since the daemon's configuration names the interfaces nG and gX. A fatal
  // assertion here keeps the test body from running.
  void SetUp() override {
    if (auto why = testing::NetnsPair::unavailable()) GTEST_SKIP() << *why;
    for (const char* tool : {"/usr/sbin/miniupnpd", "/usr/sbin/nft"})
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    auto p = testing::NetnsPair::create(
        {.tag = "vnat", .ifA = "nA", .ifB = "nG", .addrA = "10.217.0.2/24", .addrB = "10.217.0.1/24"});
    ASSERT_TRUE(p) << p.error().text;
    pair_ = std::move(*p);
    const std::string g = pair_->b();
    for (const auto& args : std::vector<std::vector<std::string>>{
             // The far end of this pair stays in the gateway's namespace too: nothing is out there.
             {"-n", g, "link", "add", "gX", "type", "veth", "peer", "name", "gY"},
             {"-n", g, "addr", "add", "11.0.0.1/24", "dev", "gX"},
             {"-n", g, "link", "set", "gX", "up"},
             {"-n", g, "link", "set", "gY", "up"},
             {"-n", pair_->a(), "route", "add", "default", "via", "10.217.0.1"},
         }) {
      auto r = testing::NetnsPair::ip(args);
      ASSERT_TRUE(r) << r.error().text;
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nft reads it. The base chains jump to the miniupnpd chains, so rules the daemon adds
    // there take effect.
    std::ofstream(dir_.path() / "rules.nft") << R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";
    ASSERT_TRUE(runProcess({"ip", "netns", "exec", g, "nft", "-f", (dir_.path() / "rules.nft").string()}));
    std::ofstream(dir_.path() / "miniupnpd.conf") << "ext_ifname=gX\nlistening_ip=nG\nenable_natpmp=yes\n"
                                                     "enable_upnp=no\nsecure_mode=yes\n"
                                                     "lease_file=" << (dir_.path() / "leases").string() << "\n"
                                                     "allow 1024-65535 10.217.0.0/24 1024-65535\n"
                                                     "deny 0-65535 0.0.0.0/0 0-65535\n";
    auto d = ChildProcess::start({"ip", "netns", "exec", g, "/usr/sbin/miniupnpd", "-d", "-f",
                                  (dir_.path() / "miniupnpd.conf").string(), "-P",
                                  (dir_.path() / "miniupnpd.pid").string()},
                                 {.outputFile = (dir_.path() / "miniupnpd.log").string()});
    ASSERT_TRUE(d) << d.error().text;
    daemon_ = std::move(*d);
    // The client must not ask before the daemon listens: a failed first request is retried by the
    // Env's clock, which stands still in these tests until they advance it.
    ASSERT_TRUE(testing::waitUntil([&] { return log().find("Listening for NAT-PMP") != std::string::npos; }))
        << log();
  }
  std::string log() const {
    std::ifstream in(dir_.path() / "miniupnpd.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The gateway's forwarding rule for our port, as nftables lists it.
  bool forwarded(uint16_t port) const {
    std::string out;
    auto r = runProcess({"ip", "netns", "exec", pair_->b(), "nft", "list", "chain", "inet", "filter",
                         "prerouting_miniupnpd"});
    // If nft fails, out stays empty and the port counts as not forwarded.
    if (r) out = r->output;
    return out.find("dport " + std::to_string(port) + " dnat ip to 10.217.0.2:" + std::to_string(port)) !=
           std::string::npos;
  }

  // Members are destroyed in reverse order: the daemon's handle first, then the namespaces it runs
  // in, then the directory with its configuration and log.
  testing::TempDir dir_;
  std::unique_ptr<testing::NetnsPair> pair_;
  ChildProcess daemon_;
};

TEST_F(NATPMPGateway, MapsTheListenPortRenewsItAndRemovesItOnStop) {
  FakeClock clock;
  const Env env = testing::envWithClock(clock);
  std::stop_source stop;
  Result<std::unique_ptr<NATPortMapping>> m = fail("not started");
  // start has to run inside our namespace: a socket belongs to the namespace it was created in,
  // and the default routes file is that of the calling thread.
  testing::runInNetns(pair_->a(), [&] {
    m = NATPortMapping::start(stop.get_token(), {.port = 4243, .lifetime = 600s, .env = &env});
  });
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ((*m)->gateway(), "10.217.0.1");
  ASSERT_TRUE(testing::waitUntil([&] { return (*m)->state().mapped; })) << (*m)->state().lastError << "\n" << log();
  EXPECT_EQ((*m)->state().externalIP, "11.0.0.1");
  EXPECT_EQ((*m)->state().externalPort, 4243);
  EXPECT_TRUE(forwarded(4243)) << log();

  // With a lifetime of 600 s the renewal is due at 300 s. The clock stops at 299 s, where nothing
  // may have been renewed, and then moves to 301 s.
  clock.advance(299s);
  EXPECT_EQ((*m)->state().renewals, 0u);
  clock.advance(2s);  // half the lifetime
  ASSERT_TRUE(testing::waitUntil([&] { return (*m)->state().renewals == 1; })) << log();

  stop.request_stop();
  // Destroys the NATPortMapping, whose destructor removes the mapping and joins the thread. env
  // and clock are declared before m, so they outlive it.
  m->reset();
  EXPECT_TRUE(testing::waitUntil([&] { return !forwarded(4243); })) << "the mapping outlived us\n" << log();
}

TEST_F(NATPMPGateway, AGatewayThatDoesNotAnswerIsAskedAgainLater) {
  FakeClock clock;
  const Env env = testing::envWithClock(clock);
  std::stop_source stop;
  Result<std::unique_ptr<NATPortMapping>> m = fail("not started");
  testing::runInNetns(pair_->a(), [&] {
    // Nothing listens there: the gateway answers with an ICMP port unreachable.
    m = NATPortMapping::start(stop.get_token(), {.port = 4243, .gatewayPort = 5352, .env = &env});
  });
  ASSERT_TRUE(m) << m.error().text;
  // The default timeouts for one request add up to 250 + 500 + 1000 + 2000 ms, or 3.75 s, which
  // the 10 s limit leaves room for.
  ASSERT_TRUE(testing::waitUntil([&] { return (*m)->state().failures == 1; }, 10s));
  EXPECT_FALSE((*m)->state().mapped);
  EXPECT_EQ((*m)->state().lastError, "nat-pmp: the gateway does not answer NAT-PMP");
  // The default retryAfterFailure is 300 s, so 299 s must bring no second failure and 301 s must.
  clock.advance(299s);
  EXPECT_EQ((*m)->state().failures, 1u);
  clock.advance(2s);
  EXPECT_TRUE(testing::waitUntil([&] { return (*m)->state().failures == 2; }, 10s));
}

TEST(NATPortMapping, NoDefaultRouteMeansNothingToMap) {
  testing::TempDir dir;
  // The table has its header line but no routes, so start fails before there is any gateway to
  // contact.
  std::ofstream(dir.path() / "route") << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\n";
  std::stop_source stop;
  auto m = NATPortMapping::start(stop.get_token(), {.port = 4243, .routesFile = (dir.path() / "route").string()});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "nat-pmp: no default gateway");
}

// The route table comes through the Env's files: a table no file holds still names the gateway.
TEST(NATPortMapping, TheGatewayComesFromTheRouteTableTheEnvReads) {
  Env env = Env::system();
  // Replaces just the file reader and keeps the rest of the system Env. Any other path fails, so
  // the test also shows that routesFile is the path handed to the reader.
  env.files.read = [](const std::filesystem::path& p, size_t) -> Result<std::string> {
    if (p != "/no-such-proc/route") return fail("open " + p.string() + ": no such file or directory");
    return std::string("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\n"
                       "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\n");
  };
  std::stop_source stop;
  auto m = NATPortMapping::start(stop.get_token(),
                                 {.port = 4243, .gatewayPort = 9, .env = &env, .routesFile = "/no-such-proc/route"});
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ((*m)->gateway(), "127.0.0.1");
  stop.request_stop();
}

}  // namespace
}  // namespace velorand::p2p
