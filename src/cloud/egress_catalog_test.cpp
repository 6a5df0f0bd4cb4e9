/*
 * Tests the two steps that turn a stream snapshot into an advertisement: buildEgressCatalog
 * filters and sorts the streams, and buildAdvertisePayload writes the result as JSON, signed when
 * given an identity. The helper stream() fills a Stream with fixed values, and time is passed in
 * as kNow or as a plain number, so results do not depend on when the tests run. Unsigned payloads
 * are compared byte for byte; signed ones are parsed and their signature is verified.
 */
#include "cloud/egress_catalog.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "crypto/provenance.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// Far from zero, so subtracting an age never lands on the MonoTime{} stamp that stands for no
// stamp at all.
const MonoTime kNow = MonoTime(std::chrono::hours(100));

// Ages come from the monotonic stamp alone; the wall-clock lastSeen, years off here, is only shown.
Stream stream(std::string id, MonoTime seen = kNow, std::string status = "", bool cloud = false) {
  Stream s;
  s.id = std::move(id);
  s.sourceNode = "node-" + s.id;
  s.status = std::move(status);
  s.lastSeen = Time::fromUnix(1'000'000'000, 0);
  s.seenMono = seen;
  s.lat = 1.5;
  s.lon = -2.25;
  s.cloudOrigin = cloud;
  return s;
}

std::vector<std::string> ids(const EgressCatalog& c) {
  std::vector<std::string> out;
  for (const auto& a : c) out.push_back(a.id);
  return out;
}

TEST(BuildEgressCatalog, LeavesOutPresenceCloudAndStaleStreamsAndSortsByID) {
  MeshTuning t;
  t.catalogGossipTTLSec = 30;
  // With a limit of 30 s, "old" at 31 s is dropped and "cam-a" at exactly 30 s stays.
  // "never-stamped" stays too, although counting from zero would make it 100 hours old.
  std::vector<Stream> snap = {
      stream("cam-b"),
      stream("node:aa:bb:cc:dd:ee:ff"),
      stream("cloud-cam", kNow, "", true),
      stream("old", kNow - 31s),
      stream("cam-a", kNow - 30s, "Live"),
      stream("never-stamped", MonoTime{}),
  };
  auto c = buildEgressCatalog(snap, t, true, kNow);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"cam-a", "cam-b", "never-stamped"}));
  EXPECT_EQ(c[0], (EgressAdvert{.id = "cam-a", .sourceNode = "node-cam-a", .status = "Live", .lat = 1.5, .lon = -2.25}));

  EXPECT_TRUE(buildEgressCatalog(snap, t, false, kNow).empty());
}

// The limit is what gets truncated: 30.9 becomes 30 s, so an age of 30.5 s is already too old. A
// stamp 5 s in the future counts as fresh.
TEST(BuildEgressCatalog, LargestAgeIsTruncatedToWholeSeconds) {
  MeshTuning t;
  t.catalogGossipTTLSec = 30.9;
  struct Case {
    Duration age;
    bool kept;
  } cases[] = {{30s, true}, {30500ms, false}, {30s + 1ns, false}, {0s, true}, {-5s, true}};
  for (const auto& c : cases) {
    auto cat = buildEgressCatalog({stream("s", kNow - c.age)}, t, true, kNow);
    EXPECT_EQ(cat.size(), c.kept ? 1u : 0u) << c.age.count();
  }
}

TEST(BuildAdvertisePayload, UnsignedPayloadHasFixedShape) {
  EgressCatalog cat = {{.id = "cam-a", .sourceNode = "n1", .status = ""}, {.id = "c<&>", .sourceNode = "n2", .status = "Live"}};
  EXPECT_EQ(buildAdvertisePayload("conn-7", cat, nullptr, 42),
            R"({"originatingPeerId":"conn-7","streams":[)"
            R"({"ID":"cam-a","Status":"Active","channel":"general","id":"cam-a","sourceNode":"n1","streamKey":"cam-a"},)"
            R"({"ID":"c\u003c\u0026\u003e","Status":"Live","channel":"general","id":"c\u003c\u0026\u003e","sourceNode":"n2","streamKey":"c\u003c\u0026\u003e"}],)"
            R"("type":"advertiseStreams"})");
  EXPECT_EQ(buildAdvertisePayload("", {}, nullptr, 42), R"({"originatingPeerId":"","streams":[],"type":"advertiseStreams"})");
}

TEST(BuildAdvertisePayload, SignedPayloadVerifiesOverEntryIDs) {
  ProducerIdentity id;
  id.seedHex = std::string(64, '3');
  id.pubHex = publicKeyHexOfSeed(id.seedHex).value();
  id.origin = producerIDFromPublicKey(id.pubHex).value();
  const int64_t at = 1'700'000'000'123;

  // The catalogue holds b before a, while the ids for verification are listed sorted.
  struct Case {
    EgressCatalog cat;
    std::vector<std::string> signedIDs;
  } cases[] = {
      {{{.id = "b"}, {.id = "a"}}, {"a", "b"}},
      {{}, {}},  // a withdrawal is signed over no ids
  };
  for (const auto& c : cases) {
    auto v = parseJSON(buildAdvertisePayload("me", c.cat, &id, at));
    ASSERT_TRUE(v && v->is_object());
    const auto& prov = v->as_object().at("prov").as_object();
    EXPECT_EQ(prov.at("issuedAtMs").as_int64(), at);
    EXPECT_EQ(prov.at("origin").as_string(), id.origin);
    EXPECT_EQ(prov.at("alg").as_string(), "Ed25519");
    EXPECT_TRUE(verifyAdvertisementStrong(std::string(prov.at("pub").as_string()),
                                          std::string(prov.at("sig").as_string()), id.origin, at, at, 0, c.signedIDs));
    // The same signature must fail for another id list, which shows that the ids are covered by
    // it.
    EXPECT_FALSE(verifyAdvertisementStrong(std::string(prov.at("pub").as_string()),
                                           std::string(prov.at("sig").as_string()), id.origin, at, at, 0, {"other"}));
  }
  // A seed that cannot sign gives an unsigned payload rather than none.
  ProducerIdentity bad = id;
  // Public key and origin stay valid, so the seed alone causes the missing signature.
  bad.seedHex = "zz";
  EXPECT_EQ(buildAdvertisePayload("me", {}, &bad, at).find("prov"), std::string::npos);
}

}  // namespace
}  // namespace velorand
