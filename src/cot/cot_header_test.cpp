/*
 * Checks the event tag reader, the deduplication key, the digest, the log summary and the
 * own-marker test. Fixed tables pin the known edge cases, and random texts are then read both by
 * the hand-written scanner and by RE2 running the patterns it stands for, so a change to either
 * must keep the two in agreement. The digest is compared with the openssl command and the packet
 * summary with a message encoded by protoc; those parts are skipped on machines without the tools.
 */
#include "cot/cot_header.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include "base/subprocess.h"
#include "cot/tak_encoder_test_util.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

TEST(CotHeader, ReadsTheFirstEventTag) {
  struct Case {
    const char* what;
    std::string text;
    CotHeader want;
  } cases[] = {
      {"mixed quotes, any order",
       R"(<?xml version="1.0"?><event time="2024-05-01T10:00:00Z" uid='A-1' stale = '2024-05-01T10:05:00Z' type="a-f-G" how="m-g">)",
       {"A-1", "a-f-G", "2024-05-01T10:00:00Z", "2024-05-01T10:05:00Z", true}},
      {"later duplicate wins", R"(<event uid="a" uid="b" type="t">)", {"b", "t", "", "", true}},
      {"entity left undecoded, blanks kept", R"(<event uid="x&amp;y " type="t">)", {"x&amp;y ", "t", "", "", true}},
      {"first event tag wins", R"(<event uid="1" type="t"/><event uid="2" type="u"/>)", {"1", "t", "", "", true}},
      {"names are case-sensitive", R"(<event UID="a" uid="b" Type="x" type="t">)", {"b", "t", "", "", true}},
      {"empty single quotes then double", R"(<event uid='' type="t">)", {"", "t", "", "", false}},
      {"no type", R"(<event uid="a">)", {"a", "", "", "", false}},
      {"empty uid", R"(<event uid="" type="t">)", {"", "t", "", "", false}},
      {"no event tag", R"(<eventual uid="a" type="t">)", {}},
      {"tag never closed", R"(<event uid="a" type="t")", {}},
      {"not xml at all", "hello", {}},
      {"body need not be XML", "<event uid='u' type='t'><<<&&&", {"u", "t", "", "", true}},
      {"attribute names with dots and dashes", R"(<event x.y-z="1" uid="u" type="t">)", {"u", "t", "", "", true}},
  };
  // The whole header is compared, so a refused text must also show which attributes were still
  // read: an empty uid keeps type "t" with ok false, while a tag that never closes yields nothing.
  for (const auto& c : cases) EXPECT_EQ(parseCotHeaderGo(c.text), c.want) << c.what;
}

// The reader against the patterns it implements, run by RE2, on texts built from the pieces
// where the two could part: tags with and without a word boundary, names starting anywhere,
// blanks around "=", unclosed and mixed quotes, repeated tags and early '>'.
TEST(CotHeader, ReadsWhatItsPatternsWouldMatch) {
  // Latin-1 makes each byte one character. In RE2's default UTF-8 mode the lone \xff and \xc3
  // pieces would not match [^>], and the reference would part from the byte-wise reader.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 eventTag(R"(<event\b([^>]*)>)", o);
  const RE2 attribute(R"re(([A-Za-z_][\w.-]*)\s*=\s*(?:'([^']*)'|"([^"]*)"))re", o);
  const RE2 ownMarker(R"re(<link\b[^>]*\buid\s*=\s*['"]velorand\.)re", o);
  auto reference = [&](std::string_view text) {
    CotHeader h;
    re2::StringPiece attrs;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), eventTag, &attrs)) return h;
    re2::StringPiece name, single, dbl;
    // Each match is consumed from attrs, so the next search starts right after the closing quote,
    // as the scanner does with close + 1.
    while (RE2::FindAndConsume(&attrs, attribute, &name, &single, &dbl)) {
      // At most one of the two groups holds text. For uid='' both are empty, so falling back to
      // dbl still gives the empty value.
      re2::StringPiece value = !single.empty() ? single : dbl;
      std::string_view n(name.data(), name.size());
      if (n == "uid") h.uid.assign(value.data(), value.size());
      else if (n == "type") h.type.assign(value.data(), value.size());
      else if (n == "time") h.time.assign(value.data(), value.size());
      else if (n == "stale") h.stale.assign(value.data(), value.size());
    }
    h.ok = !h.uid.empty() && !h.type.empty();
    return h;
  };
  // "\v" is here because RE2's \s leaves it out, so the scanner must not take it for a blank
  // either.
  const std::vector<std::string> pieces{
      "<event", "<events", "<event ", "<link", "<link ", "<linked", " ", "\t", "\n", "\v", "=", " = ", "'", "\"",
      ">", "/>", "uid", "type", "time", "stale", "xuid", "9uid", "_uid", "u.id", "-", ".", "a", "Z9", "velorand.",
      "velorand", "\xff", "\xc3", "&amp;", "2024-05-01T10:00:00Z", "<"};
  // A fixed seed with plain remainders gives the same texts on each run and with each standard
  // library, so a failure can be repeated.
  std::mt19937 rng(20261216);
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    // Between 1 and 24 pieces.
    const int count = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(parseCotHeaderGo(text), reference(text)) << text;
    ASSERT_EQ(hasOwnMarker(text), RE2::PartialMatch(text, ownMarker)) << text;
  }
}

TEST(CotHeader, InvalidUTF8DoesNotHideAttributes) {
  // \xc3 opens a two-byte UTF-8 sequence; a decoding reader could swallow the quote after it, and
  // uid would run on.
  std::string text = "<event remarks='\xff\xfe' uid='u\xc3' type='t'>";
  auto h = parseCotHeaderGo(text);
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.uid, "u\xc3");
}

TEST(CotHeader, EventKeyUsesTheInstantInMilliseconds) {
  // Equal instants must share a key however they are written: 12:00 at +02:00 is 10:00Z, and .0009
  // s is 900,000 ns, which divides down to 0 ms. A time without a zone or without a clock part is
  // not RFC 3339 and goes in as raw text.
  const std::string same = "u|1714557600000";
  const std::pair<const char*, std::string> cases[] = {
      {"2024-05-01T10:00:00Z", same},
      {"2024-05-01T10:00:00.000Z", same},
      {"2024-05-01T12:00:00+02:00", same},
      {"2024-05-01T10:00:00.0009Z", same},
      {"2024-05-01T10:00:00.123456789Z", "u|1714557600123"},
      {"1969-12-31T23:59:59.5Z", "u|-500"},
      {"2024-05-01T10:00:00", "u|2024-05-01T10:00:00"},
      {"2024-05-01", "u|2024-05-01"},
      {"", "u|"},
  };
  for (const auto& [time, key] : cases) EXPECT_EQ(cotEventKey("u", "t", time, "s"), key) << time;
  // Type and stale do not enter the key, so the two calls differ only in ignored arguments.
  EXPECT_EQ(cotEventKey("u", "a", "x", "1"), cotEventKey("u", "b", "x", "2"));
}

TEST(CotHeader, DigestMatchesOpensslOverTheExactText) {
  if (!runProcess({"openssl", "version"})) GTEST_SKIP() << "openssl command not installed";
  testing::TempDir dir;
  for (std::string text : {std::string(""), std::string("<event uid='a' type='b'/>"), std::string(" x\n")}) {
    auto f = dir.write("t", text);
    // With -r the digest comes first on the output line, hence the first 64 characters.
    auto r = runProcess({"openssl", "dgst", "-sha256", "-r", f.string()});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(cotDigestGo(text), r->output.substr(0, 64));
  }
  EXPECT_NE(cotDigestGo("a"), cotDigestGo("a "));
}

TEST(CotHeader, OwnMarker) {
  // The last case ends the link tag at the '>' after href="a", so the uid behind it is outside the
  // tag; "myuid" fails because uid must start at a word boundary.
  const std::pair<const char*, bool> cases[] = {
      {R"(<detail><link uid="velorand.abc" relation="p-p"/></detail>)", true},
      {R"(<link relation='p' uid = 'velorand.x'/>)", true},
      {"<link\n uid\t=\n\"velorand.\"/>", true},
      {R"(<link uid="VELORAND.x"/>)", false},
      {R"(<link uid="xvelorand.x"/>)", false},
      {R"(<contact uid="velorand.x"/>)", false},
      {R"(<linked uid="velorand.x"/>)", false},
      {R"(<link myuid="velorand.x"/>)", false},
      {R"(<link uid="velorandx"/>)", false},
      {R"(<link href="a"> uid="velorand.x")", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(hasOwnMarker(text), want) << text;
}

TEST(CotHeader, SummaryOfXMLAndTakPackets) {
  EXPECT_EQ(cotSummary("  <event uid='A' type='a-f-G'/>"), "a-f-G A");
  EXPECT_EQ(cotSummary("<event uid='A'/>"), "");
  EXPECT_EQ(cotSummary("not cot"), "");
  EXPECT_EQ(cotSummary("\xBF\x01\xBF\x12"), "");
  // The XML checks above have already run, so a skip loses only the packet half.
  if (!testing::haveProtoc()) GTEST_SKIP() << "protoc not installed (Debian package protobuf-compiler)";
  auto pkt = testing::protocTakPacket(R"(cotEvent { type: "b-m-p" uid: "M'1" })");
  ASSERT_TRUE(pkt);
  EXPECT_EQ(cotSummary(*pkt), "b-m-p M&apos;1");  // as the rendered XML carries it
}

}  // namespace
}  // namespace velorand
