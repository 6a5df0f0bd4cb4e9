/*
 * Tests the parsing of origins and the decisions OriginPolicy bases on them. Tables of cases cover
 * single headers, while the later tests change the node's name, interfaces and clock between
 * checks. PolicyRig supplies a node with fixed interfaces and ports, and its refusal builds a POST
 * request from the two header values. A refusal is an optional text, so EXPECT_FALSE on it means
 * the page is allowed and EXPECT_TRUE that it is refused.
 */
#include "api/origin_policy.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "api/recording_writer_test_util.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

IfAddress v4(const char* ip) {
  in_addr a{};
  ::inet_pton(AF_INET, ip, &a);
  return IfAddress{.v6 = false, .ip = ip, .netmask = "255.255.255.0", .ipv4 = ntohl(a.s_addr), .mask4 = 0xffffff00};
}
IfAddress v6(const char* ip) { return IfAddress{.v6 = true, .ip = ip, .netmask = "ffff:ffff:ffff:ffff::"}; }

// A node on a router: loopback, the access point's bridge and an uplink, reached on 8080 and 8443.
struct PolicyRig {
  FakeClock clock;
  Env env = testing::envWithClock(clock);
  std::vector<NetInterface> ifaces{
      {.name = "lo", .index = 1, .addrs = {v4("127.0.0.1"), v6("::1")}},
      {.name = "eth0", .index = 2, .addrs = {v4("10.0.0.5"), v6("2001:db8::5")}},
      {.name = "br-ahwlan", .index = 3, .addrs = {v4("192.168.50.1"), v6("fe80::1")}},
  };
  std::string name = "alpha";
  // Declared last so that it is destroyed first: it holds a reference to env, and its callbacks
  // read ifaces and name through this. For the same reason a rig must stay where it was built.
  std::unique_ptr<OriginPolicy> policy;

  explicit PolicyRig(std::function<void(OriginPolicyOptions&)> tweak = nullptr) {
    // Returns a copy of ifaces as they are at the time of the call, so a test can edit them and
    // see the change at the next listing.
    env.interfaces = [this]() -> Result<std::vector<NetInterface>> { return ifaces; };
    // The settings carry small variations on purpose: a host name in upper case, an origin with
    // spaces and a trailing slash, and two entries that are no origins and must be dropped.
    OriginPolicyOptions o{.httpPort = 8080,
                          .httpsPort = 8443,
                          .hostNames = {"Router1"},
                          .allowedOrigins = {"https://ops.example:9443", " http://tablet.lan/ ", "ftp://files.example",
                                             "http://x/y"}};
    // Runs before the policy is built, as the policy keeps its own constant copy of the options.
    if (tweak) tweak(o);
    policy = std::make_unique<OriginPolicy>(o, env, [this] { return name; });
  }

  std::optional<std::string> refusal(const std::string& origin, const std::string& referer = "") const {
    IncomingRequest r = makeRequest(http::verb::post, "/api/info");
    // An empty string stands for a header that is not sent.
    if (!origin.empty()) r.msg.set("Origin", origin);
    if (!referer.empty()) r.msg.set("Referer", referer);
    return policy->refusal(r);
  }
};

TEST(WebOrigin, ParsesWhatBrowsersSendAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<WebOrigin> want;
  } cases[] = {
      {"http://192.168.1.1", WebOrigin{"http", "192.168.1.1", 80}},
      {"HTTPS://Node.Local:8443", WebOrigin{"https", "node.local", 8443}},
      {"https://node:443", WebOrigin{"https", "node", 443}},
      {"http://node:", WebOrigin{"http", "node", 80}},
      {"http://[2001:0DB8:0:0::5]:8080", WebOrigin{"http", "2001:db8::5", 8080}},
      {"http://[::1]", WebOrigin{"http", "::1", 80}},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"file://", std::nullopt},
      {"chrome-extension://abcdef", std::nullopt},
      {"http://", std::nullopt},
      {"http://node/", std::nullopt},
      {"http://node/app", std::nullopt},
      {"http://node?x", std::nullopt},
      {"http://user@node", std::nullopt},
      {"http://node:0", std::nullopt},
      {"http://node:65536", std::nullopt},
      {"http://node:+80", std::nullopt},
      {"http://node:80:80", std::nullopt},
      {"http://no de", std::nullopt},
      {"http://127.0.0.1:8080 http://evil.example", std::nullopt},  // a list is no one page
      {"http://[fe80::1%25eth0]:8080", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWebOrigin(c.text), c.want) << c.text;

  // The way back to text drops 443 for https but keeps 8080 for http, and puts the brackets back
  // around IPv6.
  EXPECT_EQ((WebOrigin{"https", "2001:db8::5", 443}.text()), "https://[2001:db8::5]");
  EXPECT_EQ((WebOrigin{"http", "node", 8080}.text()), "http://node:8080");

  EXPECT_EQ(refererOrigin("http://127.0.0.1:8080/app/streams?x=1#top"), (WebOrigin{"http", "127.0.0.1", 8080}));
  // The colon in "user:pw" comes before the '@', so the user part has to go before the port is
  // split off.
  EXPECT_EQ(refererOrigin("https://user:pw@192.168.50.1/x"), (WebOrigin{"https", "192.168.50.1", 443}));
  EXPECT_EQ(refererOrigin("http://node?q"), (WebOrigin{"http", "node", 80}));
  // This one has no "://" at all; the next has one, but a scheme that is neither http nor https.
  EXPECT_EQ(refererOrigin("about:blank"), std::nullopt);
  EXPECT_EQ(refererOrigin("android-app://com.example/"), std::nullopt);
}

TEST(OriginPolicy, OnlyTheNodesPagesTheAccessPointAndListedOriginsMayChangeTheNode) {
  PolicyRig rig;
  struct Case {
    const char* origin;
    const char* referer;
    bool allowed;
  } cases[] = {
      {"", "", true},  // curl, scripts, other agents: no page named
      // The node's own pages: its addresses and names with its ports, scheme and port exactly.
      {"http://127.0.0.1:8080", "", true},
      {"http://127.0.0.2:8080", "", true},  // all of loopback is this machine
      {"http://localhost:8080", "", true},
      {"http://LOCALHOST:8080", "", true},
      {"https://localhost:8443", "", true},
      {"http://localhost:8443", "", false},
      {"https://localhost:8080", "", false},
      {"http://localhost", "", false},
      {"http://[::1]:8080", "", true},
      {"http://10.0.0.5:8080", "", true},
      {"http://[2001:db8:0::5]:8080", "", true},
      {"https://[fe80::1]:8443", "", true},
      {"http://192.168.50.1:8080", "", true},
      {"http://192.168.50.1:9000", "", false},
      {"http://alpha:8080", "", true},
      {"http://alpha.local:8080", "", true},
      {"https://router1:8443", "", true},
      {"http://router1.local:8080", "", true},
      {"http://router1.lan:8080", "", false},
      // The access point's dashboard: its address on the standard ports.
      {"http://192.168.50.1", "", true},
      {"http://192.168.50.1:80", "", true},
      {"https://192.168.50.1", "", true},
      {"https://192.168.50.1:443", "", true},
      {"http://10.0.0.5", "", false},
      // Listed in the setting, exactly (a trailing slash there is taken).
      {"https://ops.example:9443", "", true},
      {"https://ops.example", "", false},
      {"http://ops.example:9443", "", false},
      {"http://tablet.lan", "", true},
      // Everything else.
      {"http://evil.example", "", false},
      {"http://evil.example:8080", "", false},
      {"http://192.168.50.1.evil.example", "", false},
      {"http://alpha.evil.example:8080", "", false},
      {"null", "", false},
      {"http://127.0.0.1:8080/", "", false},
      {"ftp://files.example", "", false},
      // Without an Origin the Referer names the page; with one, the Origin does.
      {"", "http://127.0.0.1:8080/app/streams?x=1", true},
      {"", "https://192.168.50.1/cgi-bin/luci", true},
      {"", "http://evil.example/page", false},
      {"", "not a url", false},
      {"http://127.0.0.1:8080", "http://evil.example/", true},
      {"http://evil.example", "http://127.0.0.1:8080/", false},
  };
  for (const auto& c : cases) {
    auto why = rig.refusal(c.origin, c.referer);
    EXPECT_EQ(!why.has_value(), c.allowed) << "Origin " << c.origin << ", Referer " << c.referer << ": "
                                           << why.value_or("allowed");
    // allows is skipped for the cases without an Origin: it gives false for an empty header, even
    // where refusal lets the request through or goes by the Referer.
    if (c.origin[0] != '\0') {
      EXPECT_EQ(rig.policy->allows(c.origin), c.allowed) << c.origin;
    }
  }
  // The message names the parsed origin with its port, since 81 is not the default for http.
  EXPECT_EQ(rig.refusal("http://evil.example:81"),
            "Cross-site request refused: origin http://evil.example:81 may not change this node (allowed: the node's "
            "own pages, the access point's dashboard and the origins listed in -allow-origins)");
  // Only the origin of the page is shown; the path and query of the Referer are left out.
  EXPECT_EQ(rig.refusal("", "http://evil.example/x?y"),
            "Cross-site request refused: a page of http://evil.example may not change this node (allowed: the node's "
            "own pages, the access point's dashboard and the origins listed in -allow-origins)");
  // Text that gives no origin is shown as it was sent, in quotes.
  EXPECT_EQ(rig.refusal("null"),
            "Cross-site request refused: origin \"null\" may not change this node (allowed: the node's own pages, the "
            "access point's dashboard and the origins listed in -allow-origins)");
}

TEST(OriginPolicy, FollowsRenamesAndInterfaceChanges) {
  PolicyRig rig;
  EXPECT_FALSE(rig.refusal("http://alpha:8080"));
  // No clock step is needed: the policy asks for the name at each check, and only the interfaces
  // are cached.
  rig.name = "Bravo";
  EXPECT_TRUE(rig.refusal("http://alpha:8080"));
  EXPECT_FALSE(rig.refusal("http://bravo:8080"));

  // A new address is the node's once the interfaces are listed again, at most a second later.
  rig.ifaces[1].addrs.push_back(v4("10.9.9.9"));
  // Still refused, because the check of the old name alpha above went on to list the interfaces,
  // and the clock has not moved since.
  EXPECT_TRUE(rig.refusal("http://10.9.9.9:8080"));
  // One second exactly is enough, as the list is renewed once its age reaches a second.
  rig.clock.advance(1s);
  EXPECT_FALSE(rig.refusal("http://10.9.9.9:8080"));
  // So is the access point's address when it moves: without br-ahwlan, phy1-ap0's.
  rig.ifaces.erase(rig.ifaces.begin() + 2);
  rig.ifaces.push_back({.name = "phy1-ap0", .index = 4, .addrs = {v4("192.168.60.1")}});
  rig.clock.advance(1s);
  // The bridge's old address is refused on port 80 as soon as the new list is in; nothing of the
  // former access point is kept.
  EXPECT_TRUE(rig.refusal("http://192.168.50.1"));
  EXPECT_FALSE(rig.refusal("http://192.168.60.1"));
  // Interfaces that cannot be listed leave loopback and the names.
  rig.env.interfaces = []() -> Result<std::vector<NetInterface>> { return fail("no netlink"); };
  rig.clock.advance(1s);
  // Loopback and the names are settled before the interfaces are looked at, so a failed listing
  // cannot lock these pages out.
  EXPECT_FALSE(rig.refusal("http://127.0.0.1:8080"));
  EXPECT_FALSE(rig.refusal("http://bravo.local:8080"));
  // This address was the node's until the listing failed; the failure empties the list instead of
  // keeping the last good one.
  EXPECT_TRUE(rig.refusal("http://10.0.0.5:8080"));
}

TEST(OriginPolicy, SettingsThatAreNoOriginsAreLeftOutAndTheCheckCanBeOff) {
  // Has to exist before the rig, since the policy logs the entries it drops while it is being
  // constructed.
  testing::LogCapture logs;
  PolicyRig rig;
  EXPECT_TRUE(logs.contains("[API] allowed origin \"ftp://files.example\" left out"));
  EXPECT_TRUE(logs.contains("[API] allowed origin \"http://x/y\" left out"));
  EXPECT_TRUE(rig.refusal("http://x"));

  // With the check off, both refusal and allows return before any parsing, so even "null" goes
  // through.
  PolicyRig open([](OriginPolicyOptions& o) { o.enforce = false; });
  EXPECT_FALSE(open.policy->enforced());
  EXPECT_FALSE(open.refusal("http://evil.example"));
  EXPECT_FALSE(open.refusal("null"));
  EXPECT_TRUE(open.policy->allows("http://evil.example"));
}

}  // namespace
}  // namespace velorand
