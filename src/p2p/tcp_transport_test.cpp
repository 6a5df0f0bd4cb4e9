#include "p2p/tcp_transport.h"

#include <gtest/gtest.h>

#include <future>

#include "p2p/stream_pair_test_util.h"

namespace velorand::p2p {
namespace {

// 4 KiB chunks that say where they belong: chunk i is filled with the byte i.
Bytes chunk(size_t i) { return Bytes(4096, static_cast<uint8_t>(i)); }

// Hands chunks to writeSoon until the socket takes no more and some wait in the queue; the
// number of chunks handed over, all of which returned at once or the test would not end.
size_t fillSocket(TCPStream& s) {
  for (size_t i = 0; i < 4096; ++i) {
    EXPECT_TRUE(s.writeSoon(chunk(i))) << i;
    if (s.backlog().queued > 0) return i + 1;
  }
  ADD_FAILURE() << "the socket never filled";
  return 0;
}

// Reads exactly n bytes, or fails once nothing came for 10 s.
Bytes drain(TCPStream& s, size_t n) {
  s.setReadTimeout(std::chrono::seconds(10));
  Bytes out(n);
  auto r = readExact(s, out);
  EXPECT_TRUE(r) << r.error().text;
  return out;
}

Bytes chunks(size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) {
    auto c = chunk(i);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

TEST(TCPStream, WhatTheSocketCannotTakeWaitsInOrderAndAWritingCallerWaitsBehindIt) {
  auto [ours, theirs] = makeStreamPair();
  const size_t n = fillSocket(ours);
  ASSERT_GT(n, 0u);
  // A writer that may wait goes behind the queue and returns once it all went out.
  const Bytes last(1000, 0xee);
  auto writer = std::async(std::launch::async, [&, &s = ours] { return s.writeAll(last); });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "writeAll returned while what was queued before it had not gone out";
  Bytes want = chunks(n);
  want.insert(want.end(), last.begin(), last.end());
  EXPECT_EQ(drain(theirs, want.size()), want);
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(ours.backlog().queued, 0u);
  EXPECT_EQ(ours.backlog().sent, want.size());
}

TEST(TCPStream, PastTheQueueLimitTheSocketIsShut) {
  auto [ours, theirs] = makeStreamPair();
  ours.setQueueLimit(16 << 10);
  size_t handed = 0;
  Result<void> r;
  while (handed < 4096 && (r = ours.writeSoon(chunk(handed)))) {
    ++handed;
    EXPECT_LE(ours.backlog().queued, size_t{16} << 10);
  }
  ASSERT_FALSE(r) << "the queue took more than its limit";
  EXPECT_EQ(ours.backlog().queued, 0u) << "a shut stream still holds its queue";
  EXPECT_FALSE(ours.writeSoon(chunk(0)));
  // The remote gets what the socket took, then the end; our reader learns why.
  std::array<uint8_t, 4096> buf;
  Result<size_t> got;
  while ((got = theirs.readSome(buf))) {
  }
  EXPECT_EQ(got.error().text, "EOF");
  auto mine = ours.readSome(buf);
  ASSERT_FALSE(mine);
  EXPECT_NE(mine.error().text.find("left unread"), std::string::npos) << mine.error().text;
}

TEST(TCPStream, AWriteTheRemoteTakesNothingOfFailsAtItsTimeoutAndItsBytesStayInOrder) {
  auto [ours, theirs] = makeStreamPair();
  ours.setWriteTimeout(std::chrono::milliseconds(200));
  const size_t n = fillSocket(ours);
  ASSERT_GT(n, 0u);
  const Bytes late(1000, 0xee);
  auto r = ours.writeAll(late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "tcp: write timeout");
  // Once the remote reads again, flush sends it all, the late write included, in order.
  ours.setWriteTimeout(std::chrono::milliseconds(0));
  auto flushed = std::async(std::launch::async, [&, &s = ours] { return s.flush(); });
  Bytes want = chunks(n);
  want.insert(want.end(), late.begin(), late.end());
  EXPECT_EQ(drain(theirs, want.size()), want);
  ASSERT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(flushed.get());
}

// With nothing else written, the reader is what sends the queue on while it waits for the
// remote's bytes.
TEST(TCPStream, AWaitingReaderSendsWhatIsQueued) {
  auto [ours, theirs] = makeStreamPair();
  const size_t n = fillSocket(ours);
  ASSERT_GT(n, 0u);
  auto reader = std::async(std::launch::async, [&, &s = ours] {
    std::array<uint8_t, 16> buf;
    return s.readSome(buf);
  });
  EXPECT_EQ(drain(theirs, n * 4096), chunks(n));
  EXPECT_EQ(ours.backlog().queued, 0u);
  ASSERT_TRUE(theirs.writeAll(bytesOf("x")));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get().value_or(0), 1u);
}

}  // namespace
}  // namespace velorand::p2p
