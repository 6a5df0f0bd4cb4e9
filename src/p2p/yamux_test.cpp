/*
 * Checks the yamux header codec and the session by having the test play the remote: it writes
 * hand-built frames into one end of a stream pair while a session runs on the other end. The
 * session's read loop has its own thread, so callbacks collect streams and events under a mutex,
 * and the tests wait for a count, a budget figure or a reply frame before they look at the result.
 * Frames are handled in order, so a reply to a later frame also shows that the earlier ones are
 * done with. The final test joins two sessions instead, each with its own loop.
 */
#include "p2p/yamux.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "p2p/stream_pair_test_util.h"
#include "testing/test_support.h"

namespace velorand::p2p {
namespace {

TEST(YamuxHeader, EncodesBigEndianAndRejectsUnknownVersionsAndTypes) {
  YamuxHeader h{YamuxType::WindowUpdate, KYamuxSyn | KYamuxAck, 0x01020304, 0x0a0b0c0d};
  auto b = encodeYamuxHeader(h);
  // Byte by byte: version 0, type 1 (WindowUpdate), flags 1 | 2 = 3 as two bytes, then the stream
  // id and the length as four bytes each, high byte first.
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{0, 1, 0, 3, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
  EXPECT_EQ(*decodeYamuxHeader(b), h);
  b[0] = 1;
  EXPECT_FALSE(decodeYamuxHeader(b));
  b[0] = 0;
  // The highest known type is GoAway = 3, so 4 is the first value that has to be refused. The
  // version is put back to 0 first, so that only the type can be the cause.
  b[1] = 4;
  EXPECT_FALSE(decodeYamuxHeader(b));
}

// Our session on one end of a pipe; the test speaks raw frames on the other end.
struct RawPeer {
  // The session keeps a reference to ours and is given no keepAlive, so this object has to outlive
  // the read loop; the destructor sees to that.
  TCPStream ours, theirs;
  std::shared_ptr<YamuxSession> session;
  std::vector<std::shared_ptr<YamuxStream>> accepted;
  std::mutex mu;
  std::vector<uint32_t> activity;
  std::future<Result<void>> running;

  // Delegates because makeStreamPair returns both ends at once, and each has to be moved into its
  // own member.
  explicit RawPeer(size_t maxStreams = 64, std::shared_ptr<YamuxBudget> buffered = nullptr, std::string key = "peer")
      : RawPeer(makeStreamPair(), maxStreams, std::move(buffered), std::move(key)) {}
  RawPeer(std::pair<TCPStream, TCPStream> p, size_t maxStreams, std::shared_ptr<YamuxBudget> buffered, std::string key)
      : ours(std::move(p.first)), theirs(std::move(p.second)) {
    YamuxOptions o;
    o.client = false;  // the raw side dialled: it uses odd ids
    o.maxInboundStreams = maxStreams;
    o.buffered = std::move(buffered);
    o.budgetKey = std::move(key);
    // Runs on the reader's thread and captures this, hence the lock here and the wait for the loop
    // in the destructor.
    session = YamuxSession::create(ours, o, [this](std::shared_ptr<YamuxStream> s) {
      std::lock_guard lk(mu);
      accepted.push_back(std::move(s));
    });
    // Has to be in place before the loop starts below, since the handler is set without a lock.
    session->setActivityHandler([this](uint32_t id) {
      std::lock_guard lk(mu);
      activity.push_back(id);
    });
    running = std::async(std::launch::async, [s = session] { return s->run(); });
  }
  // Shutting both ends makes run() return, and waiting for it keeps the callbacks from touching
  // members already destroyed. A test that has called running.get() leaves the future invalid, and
  // waiting on an invalid future is undefined, hence the check.
  ~RawPeer() {
    theirs.shutdown();
    ours.shutdown();
    if (running.valid()) running.wait();
  }
  // The length in the header is sent as given and never compared with the body, so a test can
  // announce bytes that it does not send. A failed ASSERT returns from this helper only; the test
  // itself goes on.
  void send(YamuxHeader h, Bytes body = {}) {
    auto hdr = encodeYamuxHeader(h);
    Bytes out(hdr.begin(), hdr.end());
    out.insert(out.end(), body.begin(), body.end());
    ASSERT_TRUE(theirs.writeAll(out));
  }
  // Returns a default header after a failure, because ASSERT macros cannot be used in a function
  // that returns a value. A Data frame's body is read even when the caller does not want it, or
  // the next call would take body bytes for a header. For other types the length is a value and
  // not a body size, so nothing more is read.
  YamuxHeader readHeader(Bytes* body = nullptr) {
    std::array<uint8_t, 12> b{};
    if (auto r = readExact(theirs, b); !r) {
      ADD_FAILURE() << "no frame came: " << r.error().text;
      return {};
    }
    auto decoded = decodeYamuxHeader(b);
    if (!decoded) {
      ADD_FAILURE() << decoded.error().text;
      return {};
    }
    auto h = *decoded;
    if (h.type == YamuxType::Data) {
      Bytes d(h.length);
      EXPECT_TRUE(readExact(theirs, d));
      if (body) *body = d;
    }
    return h;
  }
  size_t acceptedCount() {
    std::lock_guard lk(mu);
    return accepted.size();
  }
  size_t activityCount() {
    std::lock_guard lk(mu);
    return activity.size();
  }
};

TEST(YamuxSession, AcceptsAStreamCarriesDataAndAnswersPings) {
  RawPeer p;
  // In a ping the length field carries a value that the answer must repeat, here 77, and no body
  // follows.
  p.send({YamuxType::Ping, KYamuxSyn, 0, 77});
  auto pong = p.readHeader();
  EXPECT_EQ(pong, (YamuxHeader{YamuxType::Ping, KYamuxAck, 0, 77}));

  p.send({YamuxType::WindowUpdate, KYamuxSyn, 1, 0});
  EXPECT_EQ(p.readHeader(), (YamuxHeader{YamuxType::WindowUpdate, KYamuxAck, 1, 0}));
  p.send({YamuxType::Data, 0, 1, 5}, Bytes{'h', 'e', 'l', 'l', 'o'});
  ASSERT_TRUE(testing::waitUntil([&] { return p.acceptedCount() == 1; })) << "stream not accepted";
  auto s = p.accepted[0];
  Bytes got(5);
  ASSERT_TRUE(readExact(*s, got));
  EXPECT_EQ(textOf(got), "hello");
  ASSERT_TRUE(s->writeAll(bytesOf("world")));
  Bytes body;
  auto h = p.readHeader(&body);
  EXPECT_EQ(h.streamID, 1u);
  EXPECT_EQ(textOf(body), "world");

  // An empty Data frame with FIN closes the remote's side. All five bytes were read before, so the
  // blocked or later read ends with "EOF" as an error and not with a count of 0.
  p.send({YamuxType::Data, KYamuxFin, 1, 0});
  uint8_t one;
  auto eof = s->readSome(std::span(&one, 1));
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().text, "EOF");
}

TEST(YamuxSession, ReturnsWindowCreditAsTheReaderConsumes) {
  RawPeer p;
  p.send({YamuxType::WindowUpdate, KYamuxSyn, 1, 0});
  p.readHeader();
  Bytes chunk(64 * 1024, 'x');
  // Four frames of 64 KiB make 256 KiB, exactly the initial window, so all of them may be sent
  // before any credit comes back.
  for (int i = 0; i < 4; ++i) p.send({YamuxType::Data, 0, 1, static_cast<uint32_t>(chunk.size())}, chunk);
  ASSERT_TRUE(testing::waitUntil([&] { return p.acceptedCount() == 1; }));
  Bytes all(4 * chunk.size());
  ASSERT_TRUE(readExact(*p.accepted[0], all));
  auto upd = p.readHeader();
  EXPECT_EQ(upd.type, YamuxType::WindowUpdate);
  // Credit is expected in large steps: the first update must give back at least 128 KiB, half the
  // window, and not a little for each small read.
  EXPECT_GE(upd.length, kYamuxInitialWindow / 2);
}

TEST(YamuxSession, ProtocolViolationsEndTheSession) {
  struct Case {
    const char* name;
    std::vector<std::pair<YamuxHeader, Bytes>> frames;
  };
  // In each case only the last frame breaks a rule. The oversized lengths come without a body, so
  // the session must refuse them from the header alone; if it waited for the bytes, the wait below
  // would time out. The window case adds 0xffffffff to the initial 262144, which no longer fits 32
  // bits. Id 2 is wrong because the raw side dialled and may open odd ids only.
  std::vector<Case> cases{
      {"data beyond the window", {{{YamuxType::WindowUpdate, KYamuxSyn, 1, 0}, {}},
                                  {{YamuxType::Data, 0, 1, kYamuxInitialWindow + 1}, {}}}},
      {"absurd length on an unknown stream", {{{YamuxType::Data, 0, 9, 0xffffffff}, {}}}},
      {"window grown past 32 bits", {{{YamuxType::WindowUpdate, KYamuxSyn, 1, 0xffffffff}, {}}}},
      {"our parity", {{{YamuxType::WindowUpdate, KYamuxSyn, 2, 0}, {}}}},
      {"stream id reused", {{{YamuxType::WindowUpdate, KYamuxSyn, 1, 0}, {}}, {{YamuxType::Data, KYamuxSyn, 1, 0}, {}}}},
      {"data on stream 0", {{{YamuxType::Data, 0, 0, 0}, {}}}},
  };
  for (auto& c : cases) {
    RawPeer p;
    for (auto& [h, b] : c.frames) p.send(h, b);
    // A bounded wait comes before get(), so a session that fails to end is reported under its case
    // name instead of hanging the test.
    ASSERT_EQ(p.running.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    auto r = p.running.get();
    EXPECT_FALSE(r) << c.name;
    EXPECT_TRUE(p.session->closed()) << c.name;
  }
}

TEST(YamuxSession, InboundStreamsBeyondTheCapAreResetWhileTheSessionGoesOn) {
  RawPeer p(8);
  // Opens the 20 odd ids from 1 to 39 against a cap of 8: ids 1 to 15 are accepted, and 17 is the
  // first one refused.
  for (uint32_t id = 1; id < 2 * 20; id += 2) p.send({YamuxType::WindowUpdate, KYamuxSyn, id, 0});
  for (uint32_t id = 1; id < 2 * 20; id += 2) {
    auto h = p.readHeader();
    EXPECT_EQ(h.streamID, id);
    EXPECT_EQ(h.flags, id < 2 * 8 ? KYamuxAck : KYamuxRst) << id;
  }
  EXPECT_EQ(p.acceptedCount(), 8u);
  // A refused id's data is dropped; the accepted streams still work.
  p.send({YamuxType::Data, 0, 17, 2}, Bytes{'n', 'o'});
  p.send({YamuxType::Data, 0, 1, 2}, Bytes{'h', 'i'});
  Bytes two(2);
  ASSERT_TRUE(readExact(*p.accepted[0], two));
  EXPECT_EQ(textOf(two), "hi");
  EXPECT_FALSE(p.session->closed());
  // Once one is done, a new one fits again.
  p.send({YamuxType::WindowUpdate, KYamuxRst, 1, 0});
  // The remote's reset brings no reply to wait for, so the count is polled. The test still holds
  // accepted[0], so a reset stream has to leave the count without its owner dropping it.
  ASSERT_TRUE(testing::waitUntil([&] { return p.session->inboundCount() == 7; }));
  p.send({YamuxType::WindowUpdate, KYamuxSyn, 41, 0});
  EXPECT_EQ(p.readHeader(), (YamuxHeader{YamuxType::WindowUpdate, KYamuxAck, 41, 0}));
}

TEST(YamuxSession, DataNobodyReadIsChargedAndAStreamPastTheBudgetIsReset) {
  // 1 MiB in total but 100 KiB for one key, so in this test the key's share is the limit that is
  // reached.
  auto budget = std::make_shared<YamuxBudget>(1 << 20, 100 << 10);
  RawPeer p(64, budget);
  for (uint32_t id : {1u, 3u, 5u}) {
    p.send({YamuxType::WindowUpdate, KYamuxSyn, id, 0});
    EXPECT_EQ(p.readHeader().flags, KYamuxAck);
  }
  const Bytes chunk(60 << 10, 'x');
  p.send({YamuxType::Data, 0, 1, static_cast<uint32_t>(chunk.size())}, chunk);
  ASSERT_TRUE(testing::waitUntil([&] { return budget->heldBy("peer") == chunk.size(); })) << budget->heldBy("peer");
  // A second window's worth would pass the peer's share: that stream goes, the first stays.
  p.send({YamuxType::Data, 0, 3, static_cast<uint32_t>(chunk.size())}, chunk);
  // 60 + 60 = 120 KiB is over the share of 100. Stream 1 holds just as much as stream 3 would, not
  // more, so there is no larger stream to cut and the frame's own stream goes.
  EXPECT_EQ(p.readHeader(), (YamuxHeader{YamuxType::WindowUpdate, KYamuxRst, 3, 0}));
  EXPECT_EQ(budget->heldBy("peer"), chunk.size());
  EXPECT_FALSE(p.session->closed());
  ASSERT_TRUE(testing::waitUntil([&] { return p.acceptedCount() == 3; }));
  Bytes back(chunk.size());
  ASSERT_TRUE(readExact(*p.accepted[0], back));
  // Checked without polling: the read itself has to give the charge back before it returns.
  EXPECT_EQ(budget->heldBy("peer"), 0u) << "what was read is still charged";
  Bytes one(1);
  EXPECT_FALSE(p.accepted[1]->readSome(one)) << "the stream past the budget still reads";
  // With the first drained, the third has room.
  p.send({YamuxType::Data, 0, 5, static_cast<uint32_t>(chunk.size())}, chunk);
  ASSERT_TRUE(readExact(*p.accepted[2], back));
  EXPECT_EQ(back, chunk);
  p.send({YamuxType::Data, 0, 1, 3}, Bytes{'e', 'n', 'd'});
  ASSERT_TRUE(testing::waitUntil([&] { return budget->heldBy("peer") == 3; }));
  p.accepted.clear();  // streams dropped unread give back what they held
  EXPECT_TRUE(testing::waitUntil([&] { return budget->held() == 0; })) << budget->held();
}

// When the budget is short the stream that holds most goes, not the one whose frame found no
// room: within the remote's own share when that is what is full (a larger stream of another
// remote stays), across every session of the budget when the total is.
TEST(YamuxSession, TheLargestUnreadStreamIsCutFirstWhenTheBudgetIsShort) {
  struct Case {
    const char* name;
    size_t total;
    std::string smallKey;  // the big stream's remote is "a"
    size_t big, small, other;  // KiB unread on each stream; other's remote is "b"
  };
  // Worked out against a share of 100 KiB for each key. First case: 90 + 20 = 110 under "a" passes
  // the share while the total of 128 still has room. Second: 90 under "a" and 40 under "b" are
  // each within their share, but 130 passes the total. Third: 60 + 50 = 110 under "a" passes the
  // share, and the 90 under "b" must stay although it is the largest.
  const std::vector<Case> cases{
      {"the remote's share", 128, "a", 90, 20, 0},
      {"the total", 128, "b", 90, 40, 0},
      {"the remote's share, another remote larger", 1024, "a", 60, 50, 90},
  };
  for (const auto& c : cases) {
    auto budget = std::make_shared<YamuxBudget>(c.total << 10, 100 << 10);
    RawPeer other(64, budget, "b"), big(64, budget, "a"), small(64, budget, c.smallKey);
    auto fill = [&](RawPeer& p, size_t kib) {
      // If the wrong stream is cut, no reset frame reaches the big stream's remote; the timeout
      // turns that into a failure instead of an endless read.
      p.theirs.setReadTimeout(std::chrono::seconds(5));
      p.send({YamuxType::WindowUpdate, KYamuxSyn, 1, 0});
      EXPECT_EQ(p.readHeader().flags, KYamuxAck) << c.name;
      const Bytes data(kib << 10, 'x');
      if (kib > 0) p.send({YamuxType::Data, 0, 1, static_cast<uint32_t>(data.size())}, data);
      return data;
    };
    auto otherData = fill(other, c.other);
    auto bigData = fill(big, c.big);
    // The sessions read on separate threads, so the first two fills must be charged before the
    // small one is sent. Otherwise the big stream's own frame might be the one that finds no room.
    ASSERT_TRUE(testing::waitUntil([&] { return budget->held() == (c.other + c.big) << 10; }))
        << c.name << " " << budget->held();
    auto smallData = fill(small, c.small);
    // The reset arrives on the big stream's connection, though the frame that found no room came
    // in on another session.
    EXPECT_EQ(big.readHeader(), (YamuxHeader{YamuxType::WindowUpdate, KYamuxRst, 1, 0})) << c.name;
    for (auto [p, want, what] : {std::tuple{&small, &smallData, "the small stream"}, std::tuple{&other, &otherData, "the other remote's"}}) {
      if (want->empty()) continue;
      ASSERT_TRUE(testing::waitUntil([&] { return p->acceptedCount() == 1; })) << c.name;
      Bytes back(want->size());
      ASSERT_TRUE(readExact(*p->accepted[0], back)) << c.name << ": " << what << " was cut";
      EXPECT_EQ(back, *want) << c.name;
    }
    EXPECT_FALSE(big.session->closed()) << c.name;
  }
}

// The reader thread's own view of a stream: reported frames, reads and writes that never wait.
TEST(YamuxSession, WatchedStreamsAreReportedAndServedWithoutWaiting) {
  RawPeer p;
  p.send({YamuxType::WindowUpdate, KYamuxSyn, 1, 0});
  p.readHeader();
  ASSERT_TRUE(testing::waitUntil([&] { return p.acceptedCount() == 1; }));
  auto s = p.accepted[0];
  std::array<uint8_t, 16> buf;
  EXPECT_EQ(*s->tryRead(buf), 0u);
  p.send({YamuxType::Data, 0, 1, 1}, Bytes{'x'});  // not watched yet: not reported
  p.send({YamuxType::Ping, KYamuxSyn, 0, 1});
  p.readHeader();  // frames are handled in order: the data frame is done with
  s->watch(true);
  p.send({YamuxType::Data, 0, 1, 3}, Bytes{'a', 'b', 'c'});
  // A count of 1 shows that the frame sent before watch(true) was not reported; its byte was
  // buffered all the same, as the read of four bytes below shows.
  ASSERT_TRUE(testing::waitUntil([&] { return p.activityCount() == 1; }));
  EXPECT_EQ(p.activity, std::vector<uint32_t>{1});
  ASSERT_EQ(*s->tryRead(buf), 4u);
  EXPECT_EQ(textOf(std::span(buf).first(4)), "xabc");
  s->unread(bytesOf("bc"));
  ASSERT_EQ(*s->tryRead(buf), 2u);
  EXPECT_EQ(textOf(std::span(buf).first(2)), "bc");

  // One byte more than the remote's window: the write must be refused whole, not sent in part.
  EXPECT_FALSE(s->writeNow(Bytes(kYamuxInitialWindow + 1, 'z')));
  ASSERT_TRUE(s->writeNow(bytesOf("ok")));
  Bytes body;
  auto h = p.readHeader(&body);
  EXPECT_EQ(h.streamID, 1u);
  EXPECT_EQ(textOf(body), "ok");  // the refused write sent nothing

  p.send({YamuxType::Data, KYamuxFin, 1, 0});
  ASSERT_TRUE(testing::waitUntil([&] { return p.activityCount() == 2; }));
  auto eof = s->tryRead(buf);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().text, "EOF");
}

// A remote that stops reading: the session's answers to it and a reset from another thread
// wait in the connection's bounded queue instead of on the remote, and past the queue's limit
// the session ends.
TEST(YamuxSession, AnswersToARemoteThatStopsReadingNeverWaitAndAreBounded) {
  RawPeer p;
  p.send({YamuxType::WindowUpdate, KYamuxSyn, 1, 0});
  p.readHeader();
  ASSERT_TRUE(testing::waitUntil([&] { return p.acceptedCount() == 1; }));
  auto s = p.accepted[0];
  Bytes pings;
  // One batch is 1024 pings of 12 bytes, 12 KiB, and the loop below sends up to 4096 batches, 48
  // MiB. Each ping calls for an answer that the test never reads, so the answers pile up on the
  // session's side.
  for (uint32_t i = 0; i < 1024; ++i) {
    auto h = encodeYamuxHeader({YamuxType::Ping, KYamuxSyn, 0, i});
    pings.insert(pings.end(), h.begin(), h.end());
  }
  // Until the session takes no more (a reader held up) or shuts its side (the limit).
  p.theirs.setWriteTimeout(std::chrono::seconds(1));
  for (int i = 0; i < 4096 && p.theirs.writeAll(pings); ++i) {
  }
  auto reset = std::async(std::launch::async, [&] { s->reset(); });
  const bool ended = reset.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                     p.running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Unblocks both threads before the assertion can return: the future from std::async waits in its
  // destructor, so a stuck reset() would hang the test instead of failing it.
  if (!ended) {
    p.theirs.shutdown();
    p.ours.shutdown();
  }
  ASSERT_TRUE(ended) << "the session waited on a remote that stopped reading";
  auto r = p.running.get();
  ASSERT_FALSE(r);
  // The text tells the queue's limit apart from any other connection failure that would also end
  // run().
  EXPECT_NE(r.error().text.find("left unread"), std::string::npos) << r.error().text;
}

TEST(YamuxSession, TwoSessionsTalkAndAGoAwayEndsThem) {
  auto [a, b] = makeStreamPair();
  std::vector<std::shared_ptr<YamuxStream>> got;
  std::mutex mu;
  auto client = YamuxSession::create(a, {.client = true}, {});
  auto server = YamuxSession::create(b, {.client = false}, [&](std::shared_ptr<YamuxStream> s) {
    std::lock_guard lk(mu);
    got.push_back(std::move(s));
  });
  auto rc = std::async(std::launch::async, [&] { return client->run(); });
  auto rs = std::async(std::launch::async, [&] { return server->run(); });
  auto s = client->openStream();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->id(), 1u);
  ASSERT_TRUE((*s)->writeAll(bytesOf("abc")));
  ASSERT_TRUE(testing::waitUntil([&] {
    std::lock_guard lk(mu);
    return got.size() == 1;
  }));
  Bytes three(3);
  ASSERT_TRUE(readExact(*got[0], three));
  EXPECT_EQ(textOf(three), "abc");
  client->close();
  ASSERT_EQ(rs.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A GoAway is an orderly end, so run() returns success here, unlike after a protocol violation.
  EXPECT_TRUE(rs.get());
  EXPECT_FALSE(got[0]->writeAll(bytesOf("x")));
  // close() leaves the connection open, so the client's loop may still be waiting for a frame;
  // shutting both ends lets it return before the locals it uses go away.
  a.shutdown();
  b.shutdown();
  rc.wait();
}

}  // namespace
}  // namespace velorand::p2p
