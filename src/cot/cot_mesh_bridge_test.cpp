/*
 * Drives the bridge, its provenance check and the egress cache in memory, with a fake clock and
 * with vectors standing for the cloud and the mesh. Most bridge tests feed one event through
 * onMesh, or through down(), which signs it first, then compare the verdict and what reached each
 * vector. The clock and switches such as egress_ are read through references, so a test changes
 * them between calls to steer the next verdict. The seen set lasts for a whole test, so the order
 * of calls and the choice of uids matter.
 */
#include "cot/cot_mesh_bridge.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "cot/tak_encoder_test_util.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
namespace v = cotverdict;

// The default time equals the fixture clock's start. extra is spliced into the start tag after the
// time attribute, so it must begin with a space, as in " stale='...'".
std::string event(const std::string& uid, const std::string& time = "2024-05-01T10:00:00Z",
                  const std::string& type = "a-f-G-U-C", const std::string& extra = "") {
  return "<event version='2.0' uid='" + uid + "' type='" + type + "' time='" + time + "'" + extra +
         "><point lat='1' lon='2'/><detail/></event>";
}

// Public key and origin are both derived from the seed, because the provenance check refuses an
// origin that is not the id of the key.
ProducerIdentity testIdentity() {
  ProducerIdentity id;
  id.seedHex = std::string(64, '7');
  id.pubHex = publicKeyHexOfSeed(id.seedHex).value();
  id.origin = producerIDFromPublicKey(id.pubHex).value();
  return id;
}

// Member order matters: env_ is built from clock_, and bridge_ comes last because its callbacks
// use the members above it. bridge_ starts without a cloud sender, which SetUp attaches.
class BridgeTest : public ::testing::Test {
 protected:
  FakeClock clock_{*Time::parseRFC3339("2024-05-01T10:00:00Z")};
  Env env_ = testing::envWithClock(clock_);
  bool egress_ = true;
  bool cloudFails_ = false;
  std::vector<std::string> cloud_, mesh_;
  ProducerIdentity id_ = testIdentity();
  CotMeshBridge bridge_{{
      .env = &env_,
      .eligible = [this] { return egress_; },
      .toMesh = [this](const std::string& s) -> Result<> { mesh_.push_back(s); return {}; },
      .verify = verifyCotProv,
  }};

  void SetUp() override { attachCloud(); }
  void attachCloud() {
    bridge_.setCloud([this](const std::string& s) -> Result<> {
      if (cloudFails_) return fail("write: broken pipe");
      cloud_.push_back(s);
      return {};
    });
  }
  int64_t nowMs() const { return clock_.now().unixSec() * 1000 + clock_.now().nanos() / 1'000'000; }

  // An inbound relay as the signalling client hands it over, signed by this test's producer.
  std::string_view down(const std::string& cot, std::optional<int64_t> issued = std::nullopt) {
    // The payload makes a round trip through JSON text, so the bridge gets a parsed prov object as
    // it would from the network. The clock stands still, so the default issue time has zero skew.
    auto payload = buildCotRelayPayload(cot, &id_, issued.value_or(nowMs()));
    auto obj = parseJSON(toJSON(payload)).value().as_object();
    return bridge_.onCloud(obj["cot"].as_string().c_str(), obj["prov"].if_object());
  }
};

TEST_F(BridgeTest, NotEgressIsNotRememberedAndBridgesOnceEgress) {
  egress_ = false;
  EXPECT_EQ(bridge_.onMesh(event("U1")), v::kNotEgress);
  EXPECT_EQ(down(event("U2")), v::kNotEgress);
  egress_ = true;
  // U1 and U2 were refused above yet pass now, so a not-egress verdict must leave no entry in the
  // seen set.
  EXPECT_EQ(bridge_.onMesh(event("U1")), v::kUp);
  EXPECT_EQ(down(event("U2")), v::kDown);
  EXPECT_EQ(cloud_, std::vector<std::string>{event("U1")});
  EXPECT_EQ(mesh_, std::vector<std::string>{event("U2")});
}

TEST_F(BridgeTest, DuplicatesAndLoopsAreSeen) {
  EXPECT_EQ(bridge_.onMesh(event("U1")), v::kUp);
  // Same uid and instant, other attributes and time notation: the same report.
  EXPECT_EQ(bridge_.onMesh(event("U1", "2024-05-01T12:00:00.000+02:00", "a-h-G")), v::kSeen);
  // One second later is a new report from the same uid, since uid and time together form the key.
  EXPECT_EQ(bridge_.onMesh(event("U1", "2024-05-01T10:00:01Z")), v::kUp);
  // Relayed down, then heard again on the mesh: not sent back up.
  EXPECT_EQ(down(event("C1")), v::kDown);
  EXPECT_EQ(bridge_.onMesh(event("C1")), v::kSeen);
  // The loop guard works in this direction too: U1 went up from the mesh, so the cloud's copy is
  // not multicast back. One seen set serves both ways.
  EXPECT_EQ(down(event("U1")), v::kSeen);
  EXPECT_EQ(cloud_.size(), 2u);
  EXPECT_EQ(mesh_.size(), 1u);
}

TEST_F(BridgeTest, ControlOwnMarkerStaleAndNotCot) {
  struct Case {
    const char* what;
    std::string text;
    std::string_view verdict;
  } cases[] = {
      {"control", event("A", "t", "t-x-c-t"), v::kControl},
      {"control reply", event("B", "t", "t-x-c-t-r"), v::kControl},
      {"takp query", event("C", "t", "t-x-takp-q"), v::kControl},
      {"own uid", event("velorand.node1"), v::kOwnMarker},
      {"own link", "<event uid='D' type='a'><detail><link uid = \"velorand.x\"/></detail></event>", v::kOwnMarker},
      {"stale by 1 ms", event("E", "t", "a", " stale='2024-05-01T09:59:59.999Z'"), v::kStale},
      {"stale now passes", event("F", "t", "a", " stale='2024-05-01T10:00:00Z'"), v::kUp},
      {"unparsable stale passes", event("G", "t", "a", " stale='soon'"), v::kUp},
      {"no type", "<event uid='H'/>", v::kNotCot},
      {"not xml", "hello", v::kNotCot},
  };
  // The clock stands at 10:00:00, so a stale time of 09:59:59.999 has passed by 1 ms, while one
  // equal to now is still accepted. Rows with a uid each use their own, so no verdict can come
  // from an earlier row's entry.
  for (const auto& c : cases) EXPECT_EQ(bridge_.onMesh(c.text), c.verdict) << c.what;
  // From the cloud the provenance check comes first, then the same admission rules.
  EXPECT_EQ(bridge_.onCloud(event("A2", "t", "t-x-c-t"), nullptr), v::kProvenance);
  EXPECT_EQ(down(event("A2", "t", "t-x-c-t")), v::kControl);
  EXPECT_EQ(down(event("velorand.n")), v::kOwnMarker);
  EXPECT_EQ(down("<event uid='x'/>"), v::kNotCot);
}

TEST_F(BridgeTest, TakPacketsGoUpAsRenderedXML) {
  if (!testing::haveProtoc()) GTEST_SKIP() << "protoc not installed (Debian package protobuf-compiler)";
  auto pkt = testing::protocTakPacket(R"(cotEvent { type: "a-f-G" uid: "T1" sendTime: 1714557600000 staleTime: 1714557700000 })");
  ASSERT_TRUE(pkt);
  EXPECT_EQ(bridge_.onMesh(*pkt), v::kUp);
  ASSERT_EQ(cloud_.size(), 1u);
  // What goes up is the XML rendered from the packet, not its protobuf bytes.
  EXPECT_EQ(cloud_[0], cotFromMeshPacket(*pkt).value());
  EXPECT_EQ(bridge_.onMesh(*pkt), v::kSeen);
}

TEST_F(BridgeTest, BackboneAndSendFailures) {
  bridge_.setCloud(nullptr);
  EXPECT_EQ(bridge_.onMesh(event("N1")), v::kNoBackbone);
  egress_ = false;
  EXPECT_EQ(bridge_.onMesh(event("N1")), v::kNotEgress);  // the egress check comes first
  egress_ = true;
  attachCloud();
  cloudFails_ = true;
  // N1 gets as far as the send here, so the no-backbone and not-egress verdicts above did not
  // record it.
  EXPECT_EQ(bridge_.onMesh(event("N1")), v::kSendFailed);
  cloudFails_ = false;
  // The event enters the seen set before the send is tried, so a failed send uses up its one
  // admission.
  EXPECT_EQ(bridge_.onMesh(event("N1")), v::kSeen);  // not retried
}

TEST_F(BridgeTest, SizeLimitBothWays) {
  std::string base = event("S1");
  std::string exact = base;
  // Padding goes in front of the closing tag, which keeps the XML well formed and brings the total
  // to exactly 131072 bytes, the largest size accepted.
  exact.insert(exact.size() - std::string("</event>").size(), std::string(kCotMaxEventBytes - base.size(), ' '));
  ASSERT_EQ(exact.size(), kCotMaxEventBytes);
  EXPECT_EQ(bridge_.onMesh(exact), v::kUp);
  std::string over = event("S2");
  // 8 is the length of "</event>". The padding makes 131073 bytes, one over the limit.
  over.insert(over.size() - 8, std::string(kCotMaxEventBytes + 1 - over.size(), ' '));
  EXPECT_EQ(bridge_.onMesh(over), v::kTooLarge);
  EXPECT_EQ(bridge_.onCloud(over, nullptr), v::kTooLarge);  // refused before the signature check
}

TEST_F(BridgeTest, SeenSetForgetsTheOldestAfterCapacity) {
  // Counting from 0 to 4096 gives 4097 distinct uids, one more than the set holds, so admitting
  // E4096 pushes out E0.
  for (int i = 0; i <= 4096; ++i) ASSERT_EQ(bridge_.onMesh(event("E" + std::to_string(i))), v::kUp) << i;
  EXPECT_EQ(bridge_.onMesh(event("E4096")), v::kSeen);
  EXPECT_EQ(bridge_.onMesh(event("E0")), v::kUp);  // forgotten, bridged again
}

TEST_F(BridgeTest, InboundProvenanceMustBeValid) {
  std::string cot = event("P1");
  int64_t now = nowMs();
  auto prov = [&](const std::string& text, int64_t issued) {
    return parseJSON(toJSON(buildCotRelayPayload(text, &id_, issued))).value().as_object()["prov"].as_object();
  };
  boost::json::object good = prov(cot, now);
  boost::json::object wrongOrigin = good;
  wrongOrigin["origin"] = "0123456789abcdef0123456789abcdef";
  // Properly signed, but for P2, so only the digest of the text can give it away.
  boost::json::object otherText = prov(event("P2"), now);
  boost::json::object numericPub = good;
  // A field of the wrong JSON type has to yield false, not an exception.
  numericPub["pub"] = 5;
  boost::json::object noSig = good;
  noSig.erase("sig");
  struct Case {
    const char* what;
    std::optional<boost::json::object> prov;
    bool ok;
  } cases[] = {
      {"none", std::nullopt, false},
      {"origin not the key's id", wrongOrigin, false},
      {"too old", prov(cot, now - 300001), false},
      {"from the future", prov(cot, now + 300001), false},
      {"edge of the window", prov(cot, now - 300000), true},
      {"covers another text", otherText, false},
      {"pub not a string", numericPub, false},
      {"no sig", noSig, false},
      {"valid", good, true},
  };
  // The window is inclusive: 300000 ms of age passes and 300001 fails, and an issue time 300001 ms
  // ahead fails as well.
  for (const auto& c : cases)
    EXPECT_EQ(verifyCotProv(c.prov ? &*c.prov : nullptr, cotDigestGo(cot), now), c.ok) << c.what;

  boost::json::object fractional = prov(cot, now);
  // now + 0.75 is cut back to now, the value the prov was built with; rounding would give now + 1.
  fractional["issuedAtMs"] = static_cast<double>(now) + 0.75;  // truncated toward zero
  EXPECT_TRUE(verifyCotProv(&fractional, cotDigestGo(cot), now));

  EXPECT_EQ(bridge_.onCloud(cot, &wrongOrigin), v::kProvenance);
  EXPECT_TRUE(mesh_.empty());
  // The same text passes after its refusal, so a relay with bad provenance cannot block the
  // genuine one by marking it seen.
  EXPECT_EQ(bridge_.onCloud(cot, &good), v::kDown);
}

TEST(CotRelayPayload, KeysInOrderAndSignatureOverTheDigest) {
  ProducerIdentity id = testIdentity();
  std::string cot = "<event uid='a' type='b'/>";
  std::string json = toJSON(buildCotRelayPayload(cot, &id, 1714557600000));
  EXPECT_EQ(json.rfind(R"({"cot":"\u003cevent uid='a' type='b'/\u003e","prov":{"alg":"Ed25519","issuedAtMs":1714557600000,)", 0), 0u) << json;
  EXPECT_TRUE(json.ends_with(R"("v":1},"type":"cotRelay"})")) << json;
  auto obj = parseJSON(json).value().as_object();
  EXPECT_TRUE(verifyCotProv(obj["prov"].if_object(), cotDigestGo(cot), 1714557600000));
  EXPECT_EQ(toJSON(buildCotRelayPayload(cot, nullptr, 1)), R"({"cot":"\u003cevent uid='a' type='b'/\u003e","type":"cotRelay"})");
  ProducerIdentity broken = id;
  broken.seedHex = "bad";
  // A seed that cannot sign costs the payload its prov, while the event text is still relayed.
  EXPECT_FALSE(buildCotRelayPayload(cot, &broken, 1).prov);
}

TEST(EgressEligibility, ProbesAtMostOncePerPeriod) {
  FakeClock clock;
  int probes = 0;
  bool answer = true;
  EgressEligibility e([&] { ++probes; return answer; }, clock);
  EXPECT_TRUE(e());
  answer = false;
  clock.stepWall(1h);  // the wall clock being set is no time passing
  EXPECT_TRUE(e());
  clock.stepWall(-2h);
  clock.advance(14s);
  EXPECT_TRUE(e());
  EXPECT_EQ(probes, 1);
  clock.advance(1s);
  // 14 s + 1 s reaches the 15 s period exactly, which is enough for a new probe; only now does the
  // changed answer show.
  EXPECT_FALSE(e()) << "15 s passed, whatever the wall clock says";
  EXPECT_EQ(probes, 2);
}

TEST(CotBridgeSettings, MeshInterface) {
  auto i = meshInterface("lo");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->name, "lo");
  // Index 0 is never a real interface; the system uses it to mean none.
  EXPECT_GT(i->index, 0u);
  EXPECT_FALSE(meshInterface("no-such-if0"));
}

}  // namespace
}  // namespace velorand
