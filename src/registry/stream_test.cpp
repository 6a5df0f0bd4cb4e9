/*
 * Pins the JSON form of a stream record, what is accepted when it is read back, and the size rules
 * that bound it. The JSON tests compare whole texts, send a record through writing and reading,
 * and feed the reader odd or broken input. The limit tests check each text field at its longest
 * allowed length and just past it, then hold heldBytes against the JSON and memory a record really
 * needs. The tests share no state, so their order does not matter.
 */
#include "registry/stream.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

TEST(StreamJSON, OmitsZeroFieldsAndKeepsDeclaredOrder) {
  Stream s;
  s.id = "cam1";
  s.sourceNode = "alpha";
  // The 250000000 ns must print as .25, without trailing zeros.
  s.lastSeen = Time::fromUnix(1700000000, 250000000);
  EXPECT_EQ(streamToJSON(s), R"({"ID":"cam1","SourceNode":"alpha","LastSeen":"2023-11-14T22:13:20.25Z"})");

  s.sourceMAC = "aa:bb:cc:dd:ee:01";
  s.sourceIP = "10.0.0.2";
  s.status = "online";
  s.tq = 201;
  s.lat = 37.5;
  s.lon = -122.25;
  s.cloudOrigin = true;
  EXPECT_EQ(streamToJSON(s),
            R"({"ID":"cam1","SourceNode":"alpha","SourceMAC":"aa:bb:cc:dd:ee:01","SourceIP":"10.0.0.2",)"
            R"("Status":"online","TQ":201,"LastSeen":"2023-11-14T22:13:20.25Z","lat":37.5,"lon":-122.25,)"
            R"("cloudOrigin":true})");

  // The node's own bookkeeping never reaches an API answer or a datagram.
  const std::string before = streamToJSON(s);
  s.seenMono = MonoTime(std::chrono::seconds(42));
  s.localAnnounced = true;
  EXPECT_EQ(streamToJSON(s), before);

  Stream never;
  never.id = "<x>";
  EXPECT_EQ(streamToJSON(never), R"({"ID":"\u003cx\u003e","SourceNode":"","LastSeen":"0001-01-01T00:00:00Z"})");
}

TEST(StreamJSON, RoundTrips) {
  // Values go by position and so depend on the member order of Stream. The single nanosecond and
  // the 7200 s offset (+02:00) show whether the time's text loses precision or zone.
  Stream s{"cam1", "alpha", "aa:bb", "10.0.0.2", "online", 255, Time::fromUnix(1700000000, 1, 7200), 1e-7, 0.1, true};
  auto back = streamFromJSON(streamToJSON(s));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, s);
  // Checked separately, so the test does not depend on whether the record comparison above looks
  // at the offset.
  EXPECT_EQ(back->lastSeen.offsetSec(), 7200);
}

TEST(StreamJSON, ReadsKeysWithoutCaseAndIgnoresUnknown) {
  auto s = streamFromJSON(R"({"id":"cam1","SOURCENODE":"b","tq":9,"LAT":1.5,"CloudOrigin":true,"junk":{"a":[1]}})");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->id, "cam1");
  EXPECT_EQ(s->sourceNode, "b");
  EXPECT_EQ(s->tq, 9);
  EXPECT_EQ(s->lat, 1.5);
  EXPECT_TRUE(s->cloudOrigin);
  EXPECT_TRUE(s->lastSeen.isZero());

  // A peer cannot make this node take a record for one its own API created.
  auto claimed = streamFromJSON(R"({"ID":"cam1","SourceNode":"LOCAL-CLIENT","LocalAnnounced":true,"SeenMono":5})");
  ASSERT_TRUE(claimed) << claimed.error().text;
  EXPECT_FALSE(claimed->localAnnounced);
  // The holder name alone does not make a record local; without the localAnnounced flag,
  // LOCAL-CLIENT is some other node's client.
  EXPECT_FALSE(claimed->isLocal());
  EXPECT_EQ(claimed->seenMono, MonoTime{});
}

TEST(StreamJSON, RejectsBadDatagrams) {
  // Covers empty input, top-level values that are not objects, fields of the wrong type, a
  // fractional TQ, an unreadable time, invalid UTF-8 (\xc3 needs a continuation byte, which \x28
  // is not) and an object cut short.
  for (const char* bad : {"", "null", "[]", "\"cam\"", R"({"ID":5})", R"({"TQ":"255"})", R"({"TQ":2.5})",
                          R"({"LastSeen":"soon"})", R"({"cloudOrigin":"true"})", R"({"lat":"1"})",
                          "{\"ID\":\"\xc3\x28\"}", R"({"ID":"a")"}) {
    EXPECT_FALSE(streamFromJSON(bad).has_value()) << bad;
  }
}

TEST(StreamLimits, FieldsLongerThanTheirTextFormsAreOverTheLimits) {
  // Starts from a record within all limits and changes one field, so a failing case points at that
  // field.
  auto with = [](auto set) {
    Stream s{.id = "cam1", .sourceNode = "node-a", .sourceMAC = "aa:bb:cc:dd:ee:ff", .sourceIP = "10.0.0.1",
             .status = "online"};
    set(s);
    return s;
  };
  // The longest text form of an IPv6 address: six groups of four digits with their colons take 30
  // characters, the dotted IPv4 tail 15, together 45.
  const std::string v6 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  struct Case {
    const char* name;
    Stream s;
    bool within;
  } cases[] = {
      {"usual", with([](Stream&) {}), true},
      {"id at 256", with([](Stream& s) { s.id.assign(256, 'i'); }), true},
      {"id at 257", with([](Stream& s) { s.id.assign(257, 'i'); }), false},
      {"holder at 64", with([](Stream& s) { s.sourceNode.assign(64, 'n'); }), true},
      {"holder at 65", with([](Stream& s) { s.sourceNode.assign(65, 'n'); }), false},
      {"MAC with one more", with([](Stream& s) { s.sourceMAC += "0"; }), false},
      {"longest IPv6 text", with([&](Stream& s) { s.sourceIP = v6; }), true},
      {"IP with one more", with([&](Stream& s) { s.sourceIP = v6 + "0"; }), false},
      {"status at 32", with([](Stream& s) { s.status.assign(32, 's'); }), true},
      {"status at 33", with([](Stream& s) { s.status.assign(33, 's'); }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(withinWireLimits(c.s), c.within) << c.name;
}

TEST(StreamLimits, HeldBytesCoverTheRecordsJSONAndItsTexts) {
  // Text that escapes to six bytes a byte, and the longest numbers and time.
  Stream worst{.id = std::string(256, '<'),
               .sourceNode = std::string(64, '&'),
               .sourceMAC = std::string(17, '>'),
               .sourceIP = std::string(45, '\x01'),
               .status = std::string(32, '\xff'),
               .tq = INT64_MIN,
               .lastSeen = *Time::parseRFC3339("2027-12-31T23:59:59.123456789+14:00"),
               .lat = -1.2345678901234567e-100,
               .lon = -1.2345678901234567e+100,
               .cloudOrigin = true};
  for (const Stream& s : {worst, Stream{}, Stream{.id = "cam1", .sourceNode = "n"}}) {
    // The comma stands for the separator a record needs inside a list.
    const std::string json = streamToJSON(s) + ",";
    // The id counts twice because the registry holds it both in the record and as the map key.
    const size_t texts = 2 * s.id.size() + s.sourceNode.size() + s.sourceMAC.size() + s.sourceIP.size() + s.status.size();
    EXPECT_GE(heldBytes(s), json.size() + sizeof(Stream) + texts) << json;
  }
  // Bounds the estimate from above: charging every record for the worst case, where the id alone
  // can escape to 256 * 6 = 1536 bytes, would fail here.
  EXPECT_LT(heldBytes(Stream{.id = "cam1", .sourceNode = "n"}), 1024u) << "an everyday record counts for what it is";
}

}  // namespace
}  // namespace velorand
