/*
 * Checks the way from a mesh datagram to CoT XML, mostly through cotFromMeshPacket, and the time,
 * number and escaping helpers on their own. Well-formed packets are encoded by protoc, and the
 * tests that need it are skipped where it isn't installed. Byte sequences protoc won't write are
 * put together by hand in WireTypeQuirks. The cotTime results are also compared with those of
 * Node.js where it is available.
 */
#include "cot/takproto.h"

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "cot/tak_encoder_test_util.h"

namespace velorand {
namespace {

constexpr const char* kXMLHead = "<?xml version='1.0' encoding='UTF-8' standalone='yes'?>";

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would run on.
#define REQUIRE_PROTOC() \
  if (!testing::haveProtoc()) GTEST_SKIP() << "protoc not installed (Debian package protobuf-compiler)"

// The sample mixes both kinds of text: the "&" in xmlDetail must come out untouched, while the
// special characters in uid and callsign must be escaped.
TEST(TakProto, FullEventRendersExactXML) {
  REQUIRE_PROTOC();
  auto pkt = testing::protocTakPacket(R"(
    takControl { minProtoVersion: 1 maxProtoVersion: 1 }
    cotEvent {
      type: "a-f-G-U-C" access: "Undefined" uid: "ANDROID-1'&<x>" how: "m-g"
      sendTime: 123 startTime: 1714557600123 staleTime: 1714557700000
      lat: 47.5 lon: -122.25 hae: 0 ce: 9999999 le: 9999999
      detail {
        xmlDetail: "<remarks>a & b</remarks>"
        contact { endpoint: "10.0.0.5:4242:tcp" callsign: "Fox \"1\"" }
        group { name: "Cyan" role: "Team Member" }
        precisionLocation { geopointsrc: "GPS" altsrc: "DTED0" }
        status { battery: 87 }
        takv { device: "Pixel" platform: "ATAK-CIV" os: "34" version: "5.1" }
        track { speed: 0 course: 271.5 }
      }
    })");
  ASSERT_TRUE(pkt) << "protoc failed to encode the test message";
  auto xml = cotFromMeshPacket(*pkt);
  ASSERT_TRUE(xml);
  // Compares the whole string, so attribute order, quoting and blanks are pinned as well. The
  // stale value is 100 seconds after 10:00:00, hence 10:01:40.
  EXPECT_EQ(*xml,
            std::string(kXMLHead) +
                "<event version='2.0' uid='ANDROID-1&apos;&amp;&lt;x&gt;' type='a-f-G-U-C' how='m-g' "
                "time='1970-01-01T00:00:00.123Z' start='2024-05-01T10:00:00.123Z' stale='2024-05-01T10:01:40.000Z' "
                "access='Undefined'>"
                "<point lat='47.5' lon='-122.25' hae='0' ce='9999999' le='9999999'/>"
                "<detail><remarks>a & b</remarks>"
                "<contact endpoint='10.0.0.5:4242:tcp' callsign='Fox &quot;1&quot;'/>"
                "<__group name='Cyan' role='Team Member'/>"
                "<precisionlocation geopointsrc='GPS' altsrc='DTED0'/>"
                "<status battery='87'/>"
                "<takv device='Pixel' platform='ATAK-CIV' os='34' version='5.1'/>"
                "<track speed='0' course='271.5'/>"
                "</detail></event>");
}

// Values missing from the packet show as epoch times, zero coordinates and an empty how, while
// access, qos and opex disappear altogether. 1e21 must come out as plain digits without an
// exponent.
TEST(TakProto, MinimalEventsAndOptionalAttributes) {
  REQUIRE_PROTOC();
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"(cotEvent { type: "t" uid: "u" })",
       "<event version='2.0' uid='u' type='t' how='' time='1970-01-01T00:00:00.000Z' "
       "start='1970-01-01T00:00:00.000Z' stale='1970-01-01T00:00:00.000Z'>"
       "<point lat='0' lon='0' hae='0' ce='0' le='0'/><detail></detail></event>"},
      {R"(cotEvent { type: "t" uid: "u" qos: "1-r-c" opex: "e" access: "a" detail { } })",
       "<event version='2.0' uid='u' type='t' how='' time='1970-01-01T00:00:00.000Z' "
       "start='1970-01-01T00:00:00.000Z' stale='1970-01-01T00:00:00.000Z' access='a' qos='1-r-c' opex='e'>"
       "<point lat='0' lon='0' hae='0' ce='0' le='0'/><detail></detail></event>"},
      // Two contacts give two elements; one without attributes keeps the blank before "/>".
      {R"(cotEvent { type: "t" uid: "u" lat: 0.1 lon: 1e21 detail { contact { callsign: "A" } contact { } } })",
       "<event version='2.0' uid='u' type='t' how='' time='1970-01-01T00:00:00.000Z' "
       "start='1970-01-01T00:00:00.000Z' stale='1970-01-01T00:00:00.000Z'>"
       "<point lat='0.1' lon='1000000000000000000000' hae='0' ce='0' le='0'/>"
       "<detail><contact callsign='A'/><contact /></detail></event>"},
  };
  for (const auto& c : cases) {
    auto pkt = testing::protocTakPacket(c.text);
    ASSERT_TRUE(pkt) << c.text;
    auto xml = cotFromMeshPacket(*pkt);
    ASSERT_TRUE(xml) << c.text;
    EXPECT_EQ(*xml, kXMLHead + c.want) << c.text;
  }
}

// The protoc check has to come first, because the case list dereferences the encoder's optional
// result while it is being built.
TEST(TakProto, PacketsThatAreNotCot) {
  REQUIRE_PROTOC();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"header only", std::string("\xBF\x01\xBF")},
      {"control only", *testing::protocTakPacket("takControl { minProtoVersion: 1 }")},
      {"uid but no type", *testing::protocTakPacket(R"(cotEvent { uid: "u" })")},
      {"type but no uid", *testing::protocTakPacket(R"(cotEvent { type: "t" })")},
      {"empty", ""},
      {"XML without event", "<?xml version='1.0'?><foo/>"},
      {"text before the tag", "hello <event uid='a' type='b'/>"},
      {"white space only", " \n\t "},
  };
  // Cutting the last byte leaves the event's length one larger than the bytes that remain, which
  // nextField refuses.
  auto full = *testing::protocTakPacket(R"(cotEvent { type: "t" uid: "u" detail { xmlDetail: "<event/>" } })");
  cases.push_back({"truncated length-delimited field", full.substr(0, full.size() - 1)});
  for (const auto& [what, pkt] : cases) EXPECT_FALSE(cotFromMeshPacket(pkt)) << what;
}

TEST(TakProto, EveryPrefixOfAPacketDecodesOrFailsCleanly) {
  REQUIRE_PROTOC();
  auto pkt = testing::protocTakPacket(R"(
    cotEvent { type: "a-f" uid: "u1" sendTime: 1714557600000 lat: 1.5
      detail { xmlDetail: "<x/>" contact { callsign: "c" } track { speed: 3 course: 4 } status { battery: 9 } } })");
  ASSERT_TRUE(pkt);
  // The whole packet has to decode first; otherwise the loop below would pass with a packet that
  // never works.
  ASSERT_TRUE(cotFromMeshPacket(*pkt));
  // Cut anywhere inside the event, the outer length no longer fits: never a partial event.
  for (size_t n = 3; n < pkt->size(); ++n) EXPECT_FALSE(cotFromMeshPacket(pkt->substr(0, n))) << n;
}

// Wire-level cases protoc will not produce.
TEST(TakProto, WireTypeQuirks) {
  using namespace std::string_literals;
  // Wraps a body as the event field of a packet: 0x12 is field 2 with wire type 2. The length is
  // written as a single byte, so a body must stay under 128 bytes.
  auto event = [](std::string body) {
    std::string pkt = "\xBF\x01\xBF";
    pkt += '\x12';
    pkt += static_cast<char>(body.size());
    return pkt + body;
  };
  // 0x0a is field 1, the type "t", and 0x2a is field 5, the uid "u". With these six bytes an event
  // is accepted, so each case's outcome comes from the bytes added to them.
  const std::string typeU = "\x0a\x01t\x2a\x01u";
  // In the bodies 0x7a opens the detail (field 15), and inside it 0x12 is the contact and 0x2a the
  // status. Literals with zero bytes need the s suffix or an explicit length, or the string would
  // end at the first zero. The break before "A" keeps the compiler from reading \x01A as one
  // escape.
  struct Case {
    const char* what;
    std::string pkt;
    std::optional<std::string> contains;  // nullopt: not CoT
  } cases[] = {
      {"string field as varint reads as empty", event(typeU + "\x08\x05"s), std::nullopt},
      {"last event field wins", event("\x0a\x01x\x2a\x01y") + "\x12\x06" + typeU, "uid='u' type='t'"},
      {"time as fixed64", event(typeU + "\x31\x7b\0\0\0\0\0\0\0"s), "time='1970-01-01T00:00:00.123Z'"},
      {"battery as fixed32 is left out", event(typeU + "\x7a\x07\x2a\x05\x0d\x01\x00\x00\x00"s), "<status />"},
      {"battery as fixed64 double", event(typeU + "\x7a\x0b\x2a\x09\x09\0\0\0\0\0\xc0\x55\x40"s),
       "<status battery='87'/>"},
      {"callsign as varint is left out", event(typeU + "\x7a\x04\x12\x02\x10\x05"), "<contact />"},
      {"broken sub-message keeps what was read", event(typeU + "\x7a\x07\x12\x05\x12\x01" "A\x0a\x09"),
       "<contact callsign='A'/>"},
      {"group wire type", event(typeU + "\x0b"), std::nullopt},
      {"field number zero", event(std::string("\x02\x00", 2) + typeU), std::nullopt},
      {"varint longer than 10 bytes", event(typeU + "\x30\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s), std::nullopt},
      {"absurd length", std::string("\xBF\x01\xBF\x12\xff\xff\xff\xff\x0f", 9), std::nullopt},
      {"broken detail fails the event", event(typeU + "\x7a\x02\x0a\x05"), std::nullopt},
  };
  // Damage is treated by depth: a contact whose second field claims 9 missing bytes keeps callsign
  // 'A', but a detail whose field 1 claims 5 missing bytes fails the whole event.
  for (const auto& c : cases) {
    auto xml = cotFromMeshPacket(c.pkt);
    // No expected text means the packet must be refused, so there is no XML to search.
    if (!c.contains) {
      EXPECT_FALSE(xml) << c.what << ": " << xml.value_or("");
      continue;
    }
    ASSERT_TRUE(xml) << c.what;
    EXPECT_NE(xml->find(*c.contains), std::string::npos) << c.what << ": " << *xml;
  }
  // Calls the decoder directly, because cotFromMeshPacket returns nullopt and drops the error
  // text. 0x0b is field 1 with the group wire type.
  EXPECT_EQ(decodeTakMessage("\x0b").error().text, kTakNotV1);
}

// Needs no protoc: without the mesh header the text is only trimmed at both ends, and what lies
// between stays byte for byte.
TEST(TakProto, XMLDatagramsAreTrimmedAndPassedOn) {
  auto xml = cotFromMeshPacket("\n\n  <event uid='a' type='b'><detail/></event>\r\n");
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, "<event uid='a' type='b'><detail/></event>");
  EXPECT_TRUE(cotFromMeshPacket("<?xml version='1.0'?>\n<event/>"));
}

TEST(TakProto, CotTimeMatchesNodeIsoStrings) {
  // These two run before the skip, so the leap day of 2000 is checked on machines without Node.js
  // too.
  EXPECT_EQ(cotTime(123), "1970-01-01T00:00:00.123Z");
  EXPECT_EQ(cotTime(951782400000), "2000-02-29T00:00:00.000Z");
  if (!runProcess({"node", "--version"})) GTEST_SKIP() << "node not installed";
  // Edges of a day, the last millisecond of 2000-02-29, the start of 2100 and the last millisecond
  // of 9999. Past that year toISOString switches to a signed six-digit year and the formats would
  // differ.
  std::vector<uint64_t> values = {0, 999, 86399999, 86400000, 951868799999, 4102444800000, 253402300799999};
  // Growing about sevenfold each step spreads the samples from 1970 to the far end: 1, 12352,
  // 98809 and so on. Seven times the limit is still far below 2^64.
  for (uint64_t v = 1; v < 253402300799999; v = v * 7 + 12345) values.push_back(v);
  std::string args;
  std::vector<std::string> argv = {"node", "-e",
                                   "for (const a of process.argv.slice(1)) console.log(new Date(Number(a)).toISOString())"};
  // All values go to a single node process. With -e its process.argv holds the program path and
  // then these arguments, hence the slice(1) in the script.
  for (auto v : values) argv.push_back(std::to_string(v));
  auto r = runProcess(argv);
  ASSERT_TRUE(r) << r.error().text;
  std::string want;
  for (auto v : values) want += cotTime(v) + "\n";
  // The script prints one line per argument in order, so the joined cotTime lines must equal the
  // output as a whole.
  EXPECT_EQ(r->output, want);
}

// The table includes negative zero, whose sign must survive, and 1e-7, which many formatters would
// print with an exponent.
TEST(TakProto, FloatsAndEscaping) {
  const std::pair<double, const char*> floats[] = {
      {47.5, "47.5"}, {-122.25, "-122.25"}, {0, "0"}, {9999999, "9999999"}, {0.1, "0.1"},
      {1e-7, "0.0000001"}, {123456789012.5, "123456789012.5"}, {-0.0, "-0"},
  };
  for (auto [v, s] : floats) EXPECT_EQ(cotFloat(v), s);
  EXPECT_EQ(cotFloat(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(cotFloat(-std::numeric_limits<double>::infinity()), "-Inf");
  // The smallest positive double gives the longest run of leading zeros: 2 + 323 + 1 characters.
  EXPECT_EQ(cotFloat(5e-324).size(), 326u);  // "0." + 323 zeros + "5"
  // The last two bytes are one UTF-8 character and must pass through unescaped.
  EXPECT_EQ(xmlAttr("a&b<c>d'e\"f\xc3\xa9"), "a&amp;b&lt;c&gt;d&apos;e&quot;f\xc3\xa9");
}

}  // namespace
}  // namespace velorand
