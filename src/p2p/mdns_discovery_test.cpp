/*
 * Checks the mDNS packet codec and the step from a parsed response to a found peer, all in memory,
 * without a socket or the discovery thread. Packets made by the encoders go back through the
 * parser, while packets written out byte by byte cover compressed names and malformed input.
 * Parsed responses then go to mdnsPeerFromResponse with a query name and an own peer name, which
 * help decide whether a peer is found. The cases share constants but no changing state, so they
 * can run in any order.
 */
#include "p2p/mdns_discovery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/encoding.h"

namespace velorand::p2p {
namespace {

// Already ends in ".local": the codec functions take the whole query name, not the bare service
// tag.
constexpr std::string_view kTag = "velorand-cot-mdns.local";
// Must be a peer id that parses, because the id found in a response is turned back into text and
// compared with it.
constexpr std::string_view kPeer = "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5";

// The decode result is dereferenced without a check, so h has to be valid hex of even length.
Bytes hex(std::string_view h) {
  auto s = *hexDecode(h);
  return Bytes(s.begin(), s.end());
}

TEST(MDNSCodec, QueryIsOnePtrQuestionWithIDAndFlagsZero) {
  auto q = encodeMDNSQuery(kTag);
  ASSERT_TRUE(q);
  // A 12-byte header with a question count of 1, then the name as counted labels (0x11 is the 17
  // bytes of "velorand-cot-mdns", 0x05 those of "local", 00 ends it), then type 12 and class 1.
  EXPECT_EQ(hexEncode(*q),
            "000000000001000000000000"
            "1176656c6f72616e642d636f742d6d646e73056c6f63616c00"
            "000c0001");
  auto m = parseMDNSMessage(*q);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->isResponse());
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, kTag);
  EXPECT_EQ(m->questions[0].type, kDNSTypePtr);
}

TEST(MDNSCodec, ResponseRoundTripsAndNamesThePeer) {
  // 63 bytes is the longest label DNS allows, so this name sits exactly on the limit.
  std::string peerName(63, 'a');
  std::string addr1 = fmt::format("/ip4/10.0.0.2/tcp/4243/p2p/{}", kPeer);
  std::string addr2 = fmt::format("/ip4/127.0.0.1/tcp/4243/p2p/{}", kPeer);
  auto r = encodeMDNSResponse(kTag, peerName, {"dnsaddr=" + addr1, "dnsaddr=" + addr2, "dnsaddr=" + std::string(300, 'x')});
  ASSERT_TRUE(r);
  auto m = parseMDNSMessage(*r);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_TRUE(m->isResponse());
  // The response bit (0x8000) together with the authoritative-answer bit (0x0400).
  EXPECT_EQ(m->flags, 0x8400);
  ASSERT_EQ(m->answers.size(), 3u) << "the over-long TXT is left out";
  EXPECT_EQ(m->answers[0].type, kDNSTypePtr);
  EXPECT_EQ(m->answers[0].ptr, peerName + "." + std::string(kTag));
  EXPECT_EQ(m->answers[1].ttl, 120u);
  EXPECT_EQ(m->answers[1].txt, std::vector<std::string>{"dnsaddr=" + addr1});
  // For resolvers that want the instance's host and port the DNS-SD way.
  ASSERT_EQ(m->additionals.size(), 3u);
  EXPECT_EQ(m->additionals[0].type, kDNSTypeSrv);
  EXPECT_EQ(m->additionals[0].name, peerName + "." + std::string(kTag));
  EXPECT_EQ(m->additionals[0].port, 4243);
  EXPECT_EQ(m->additionals[0].target, peerName + ".local");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(m->additionals[i].type, kDNSTypeA);
    EXPECT_EQ(m->additionals[i].name, peerName + ".local");
  }
  EXPECT_EQ(m->additionals[1].ipv4, "10.0.0.2");
  EXPECT_EQ(m->additionals[2].ipv4, "127.0.0.1");

  auto found = mdnsPeerFromResponse(*m, kTag, "someoneelse");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id.text(), kPeer);
  EXPECT_EQ(found->addrs, (std::vector<std::string>{addr1, addr2}));
  EXPECT_FALSE(mdnsPeerFromResponse(*m, kTag, peerName)) << "our own answer";
  EXPECT_FALSE(mdnsPeerFromResponse(*m, "other-tag.local", "someoneelse"));

  // With names written out in full, the header and PTR take 12 + 124 bytes and the first TXT 187,
  // which makes 323. The second TXT would need 188 more and pass 400, so one PTR and one TXT
  // remain.
  auto small = encodeMDNSResponse(kTag, peerName, {"dnsaddr=" + addr1, "dnsaddr=" + addr2}, 400);
  ASSERT_TRUE(small);
  EXPECT_LE(small->size(), 400u);
  EXPECT_EQ(parseMDNSMessage(*small)->answers.size(), 2u) << "records past the size limit are left out";
}

// The layout go-libp2p sends, with name compression: answers [PTR], additionals [SRV, TXT, A].
TEST(MDNSCodec, AcceptsCompressedNamesAndTxtInAdditionals) {
  std::string dnsaddr = fmt::format("dnsaddr=/ip4/10.0.0.3/tcp/1/p2p/{}", kPeer);
  Bytes p = hex("000084000000000100000003");
  p.insert(p.end(), {0x11});
  for (char c : std::string_view("velorand-cot-mdns")) p.push_back(static_cast<uint8_t>(c));
  p.insert(p.end(), {0x05, 'l', 'o', 'c', 'a', 'l', 0x00});  // the tag at offset 12
  p.insert(p.end(), {0x00, 0x0c, 0x00, 0x01, 0, 0, 0, 120, 0x00, 0x06, 0x03, 'a', 'b', 'c', 0xc0, 12});
  // The name at offset 47 itself ends in a pointer to offset 12, so resolving this one follows two
  // pointers. Inserting or removing bytes before the PTR data shifts both offsets.
  const uint8_t inst[] = {0xc0, 47};  // "abc.<tag>" at offset 47, inside the PTR data
  p.insert(p.end(), inst, inst + 2);
  // Class 0x8001 is the Internet class with mDNS's cache-flush bit on top; the parser must not
  // refuse it.
  p.insert(p.end(), {0x00, 0x21, 0x80, 0x01, 0, 0, 0, 120, 0x00, 0x08, 0, 0, 0, 0, 0, 1, 0xc0, 12});  // SRV
  p.insert(p.end(), inst, inst + 2);
  // The record length counts the string's own length byte: 84 characters of text give 85 here and
  // 84 in front of the string.
  p.insert(p.end(), {0x00, 0x10, 0x80, 0x01, 0, 0, 0, 120, 0x00, static_cast<uint8_t>(dnsaddr.size() + 1),
                     static_cast<uint8_t>(dnsaddr.size())});
  p.insert(p.end(), dnsaddr.begin(), dnsaddr.end());
  p.insert(p.end(), {0xc0, 12, 0x00, 0x01, 0x80, 0x01, 0, 0, 0, 120, 0x00, 0x04, 10, 0, 0, 3});  // A
  auto m = parseMDNSMessage(p);
  ASSERT_TRUE(m) << m.error().text;
  ASSERT_EQ(m->additionals.size(), 3u);
  EXPECT_EQ(m->additionals[1].name, "abc." + std::string(kTag));
  auto found = mdnsPeerFromResponse(*m, kTag, "me");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id.text(), kPeer);
}

TEST(MDNSCodec, RejectsMalformedPackets) {
  struct Case {
    const char* what;
    std::string hex;
  };
  // Each packet breaks one rule. The forward pointer leads to offset 16, where a zero byte would
  // end the name normally, so the backwards-only rule is what refuses it. The pointer to itself,
  // at offset 12, would otherwise loop forever.
  const Case cases[] = {
      {"short header", "0000840000"},
      {"question past the end", "000000000001000000000000" "05616263"},
      {"label past the end", "000000000001000000000000" "3f6162"},
      {"pointer to itself", "000000000001000000000000" "c00c000c0001"},
      {"pointer forwards", "000000000001000000000000" "c010000c0001" "0000"},
      {"reserved label type", "000000000001000000000000" "4161000c0001"},
      {"record data past the end", "000084000000000100000000" "00" "0010000100000078" "00ff" "03616263"},
      {"TXT string past its record", "000084000000000100000000" "00" "0010000100000078" "0002" "0561"},
      {"declared records missing", "000084000000000500000000" "00" "0010000100000078" "0000"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseMDNSMessage(hex(c.hex))) << c.what;

  // A name longer than 255 bytes, built from labels of 63.
  Bytes longName = hex("000000000001000000000000");
  // Five labels of 1 + 63 bytes make 320. Each label is legal by itself, so the limit on the whole
  // name has to catch it.
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.insert(longName.end(), {0, 0, 12, 0, 1});
  EXPECT_FALSE(parseMDNSMessage(longName));
  EXPECT_FALSE(encodeMDNSQuery(std::string(300, 'a')));
  // An empty label would be written as a zero byte, which ends a name on the wire.
  EXPECT_FALSE(encodeMDNSQuery("a..b"));
}

TEST(MDNSCodec, ResponsesWithoutAUsablePeerAreIgnored) {
  auto withTxt = [](std::vector<std::string> txt) {
    auto r = encodeMDNSResponse(kTag, "peer", txt);
    return *parseMDNSMessage(*r);
  };
  EXPECT_FALSE(mdnsPeerFromResponse(withTxt({}), kTag, "me")) << "no TXT";
  EXPECT_FALSE(mdnsPeerFromResponse(withTxt({"dnsaddr=/ip4/1.2.3.4/tcp/1"}), kTag, "me")) << "no /p2p/";
  EXPECT_FALSE(mdnsPeerFromResponse(withTxt({"dnsaddr=/ip4/1.2.3.4/tcp/1/p2p/notapeer"}), kTag, "me"));
  EXPECT_FALSE(mdnsPeerFromResponse(withTxt({"other=/ip4/1.2.3.4/tcp/1"}), kTag, "me"));
}

TEST(MDNSCodec, PeerNamesAreRandomLowercaseAlphanumerics) {
  auto a = randomMDNSPeerName(), b = randomMDNSPeerName();
  EXPECT_EQ(a.size(), 63u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
}

}  // namespace
}  // namespace velorand::p2p
