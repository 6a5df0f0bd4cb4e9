/*
 * Tests the line framing and both ends of the negotiation, against fixed bytes and over an
 * in-process stream pair. Where dialer and listener both block, one of them runs on its own
 * thread, and that thread is joined before any assertion that could leave the test early. The last
 * test feeds the listener's state machine one byte at a time and compares its replies with those
 * of the blocking listener.
 */
#include "p2p/multistream.h"

#include <gtest/gtest.h>

#include <thread>

#include "crypto/encoding.h"
#include "p2p/stream_pair_test_util.h"

namespace velorand::p2p {
namespace {

TEST(Multistream, LinesMatchTheReferenceBytes) {
  // 0x13 is 19: the 18 characters of the header plus the line feed.
  EXPECT_EQ(hexEncode(encodeMultistreamLine("/multistream/1.0.0")), "132f6d756c746973747265616d2f312e302e300a");
  EXPECT_EQ(hexEncode(encodeMultistreamLine("/noise")), "072f6e6f6973650a");
  EXPECT_EQ(hexEncode(encodeMultistreamLine("/yamux/1.0.0")), "0d2f79616d75782f312e302e300a");
  EXPECT_EQ(hexEncode(encodeMultistreamLine("/meshsub/1.1.0")), "0f2f6d6573687375622f312e312e300a");
  EXPECT_EQ(hexEncode(encodeMultistreamLine("na")), "036e610a");
}

TEST(Multistream, DialerFallsBackAfterNa) {
  auto [a, b] = makeStreamPair();
  std::thread listener([&b] {
    auto chosen = multistreamHandle(b, {"/meshsub/1.1.0", "/ipfs/id/1.0.0"});
    ASSERT_TRUE(chosen) << chosen.error().text;
    EXPECT_EQ(*chosen, "/meshsub/1.1.0");
  });
  auto got = multistreamSelect(a, {"/meshsub/1.2.0", "/meshsub/1.1.0"});
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the process.
  listener.join();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "/meshsub/1.1.0");
}

TEST(Multistream, DialerFailsWhenNothingIsSupported) {
  auto [a, b] = makeStreamPair();
  std::thread listener([&b] { (void)multistreamHandle(b, {"/other"}); });
  auto got = multistreamSelect(a, {"/noise"});
  // After answering "na" the listener waits for another proposal; ending the stream releases it,
  // and without that the join would hang.
  a.shutdown();
  listener.join();
  ASSERT_FALSE(got);
  // Gossipsub stops reopening its stream to a peer on this code; other failures are retried.
  EXPECT_EQ(got.error().code, ErrorCode::ProtocolNotSupported);
  EXPECT_EQ(got.error().text, "multistream: protocol not supported by the remote");
}

TEST(Multistream, MalformedLinesAreRejected) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  Bytes tooLong;
  // 1025 encodes as 81 08, two bytes, so it passes the varint limit and is refused by the message
  // limit, one above 1024. The body is supplied in full so that truncation is not the cause.
  appendUvarint(tooLong, 1025);
  tooLong.resize(tooLong.size() + 1025, 'a');
  for (const auto& c : std::vector<Case>{
           {"missing newline", {0x03, 'a', 'b', 'c'}},
           {"zero length", {0x00}},
           {"three-byte varint", {0x80, 0x80, 0x01}},
           {"over 1024 bytes", tooLong},
           {"truncated", {0x05, 'a'}},
       }) {
    auto [a, b] = makeStreamPair();
    ASSERT_TRUE(a.writeAll(c.wire));
    // Ends the stream so that the truncated case fails instead of waiting for the missing bytes.
    a.shutdown();
    EXPECT_FALSE(readMultistreamLine(b)) << c.name;
  }
}

TEST(Multistream, ListenerAnswersLsAndStopsAfterTooManyProposals) {
  auto [a, b] = makeStreamPair();
  std::thread dialer([&a] {
    Bytes out = encodeMultistreamLine(kMultistreamHeader);
    // "ls" and 39 refused proposals exceed the limit of 32. The dialer's end stays open, so a
    // listener without a limit would wait for more lines and the test would not finish.
    for (int i = 0; i < 40; ++i) {
      auto l = encodeMultistreamLine(i == 0 ? "ls" : "/nope");
      out.insert(out.end(), l.begin(), l.end());
    }
    (void)a.writeAll(out);
  });
  auto r = multistreamHandle(b, {"/x"});
  dialer.join();
  EXPECT_FALSE(r);
}

// The listener fed byte by byte, as the frames of a hostile or merely slow dialer arrive: the
// answers are those of the blocking listener, and bytes after the chosen protocol stay unused.
TEST(Multistream, ListenerStateMachineOverPartialBytes) {
  Bytes wire = encodeMultistreamLine(kMultistreamHeader);
  for (const char* p : {"ls", "/nope", "/x"}) {
    auto l = encodeMultistreamLine(p);
    wire.insert(wire.end(), l.begin(), l.end());
  }
  // Read as a length it announces 127 bytes, so takeMultistreamLine reports an incomplete message
  // and the byte stays in pending.
  wire.push_back(0x7f);  // the first byte of the chosen protocol's own traffic

  MultistreamListener listener({"/x", "/y"});
  Bytes pending, replies;
  std::optional<std::string> chosen;
  for (uint8_t b : wire) {
    pending.push_back(b);
    auto line = takeMultistreamLine(pending);
    // Every prefix of a valid message must count as incomplete, not as an error.
    ASSERT_TRUE(line) << line.error().text;
    if (!*line || chosen) continue;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>((*line)->used));
    auto step = listener.onLine((*line)->text);
    ASSERT_TRUE(step) << step.error().text;
    replies.insert(replies.end(), step->reply.begin(), step->reply.end());
    if (step->chosen) chosen = step->chosen;
  }
  EXPECT_EQ(chosen, "/x");
  EXPECT_EQ(pending, Bytes{0x7f});

  auto [a, b] = makeStreamPair();
  // Leaves out the trailing byte, which belongs to the chosen protocol and not to the negotiation.
  ASSERT_TRUE(a.writeAll(std::span(wire).first(wire.size() - 1)));
  ASSERT_EQ(multistreamHandle(b, {"/x", "/y"}).value(), "/x");
  // Sized from the state machine's replies, so readExact waits for exactly as many bytes from the
  // blocking listener.
  Bytes blocking(replies.size());
  ASSERT_TRUE(readExact(a, blocking));
  EXPECT_EQ(blocking, replies);

  for (const auto& bad : std::vector<Bytes>{{0x03, 'a', 'b', 'c'}, {0x00}, {0x80, 0x80, 0x01}}) {
    EXPECT_FALSE(takeMultistreamLine(bad)) << hexEncode(bad);
  }
  MultistreamListener strict({"/x"});
  EXPECT_FALSE(strict.onLine("/x"));  // a proposal before the header
}

}  // namespace
}  // namespace velorand::p2p
