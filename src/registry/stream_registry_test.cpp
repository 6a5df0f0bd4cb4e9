#include "registry/stream_registry.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

Stream offer(std::string id, std::string holder, int64_t tq) {
  Stream s;
  s.id = std::move(id);
  s.sourceNode = std::move(holder);
  s.tq = tq;
  return s;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Declared before reg_, which keeps a reference to it: the clock must be built first and
  // destroyed last.
  FakeClock clock_;
  StreamRegistry reg_{clock_};
  std::string holderOf(const std::string& id) {
    auto s = reg_.get(id);
    return s ? s->sourceNode : "<none>";
  }
};

// The steps share one record, so their order matters. B's record from the fourth step is exactly
// 15 s old in the fifth, and the offer dropped there does not renew it, so 1 ns more makes it
// stale.
TEST_F(RegistryTest, OtherHolderNeedsStrictlyBetterTQWhileRecent) {
  reg_.addOrUpdate(offer("cam", "A", 200));
  struct Step {
    Duration advance;
    Stream s;
    std::string holder;
    int64_t tq;
  } steps[] = {
      {1s, offer("cam", "B", 150), "A", 200},
      {1s, offer("cam", "B", 200), "A", 200},  // a tie keeps the stored holder
      {1s, offer("cam", "B", 201), "B", 201},
      {1s, offer("cam", "B", 3), "B", 3},      // the same holder always refreshes
      {15s, offer("cam", "A", 1), "B", 3},     // exactly 15 s old still counts as recent
      {1ns, offer("cam", "A", 1), "A", 1},     // older than 15 s: any offer wins
  };
  for (auto& st : steps) {
    clock_.advance(st.advance);
    reg_.addOrUpdate(st.s);
    auto got = reg_.get("cam");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sourceNode, st.holder);
    EXPECT_EQ(got->tq, st.tq);
  }
}

TEST_F(RegistryTest, DroppedOfferDoesNotRefreshLastSeen) {
  reg_.addOrUpdate(offer("cam", "A", 200));
  Time stored = reg_.get("cam")->lastSeen;
  clock_.advance(5s);
  reg_.addOrUpdate(offer("cam", "B", 100));
  EXPECT_EQ(reg_.get("cam")->lastSeen, stored);
  clock_.advance(5s);
  // A's own offer is stored although its TQ fell from 200 to 100, because TQ is compared only
  // between different holders.
  reg_.addOrUpdate(offer("cam", "A", 100));
  EXPECT_EQ(reg_.get("cam")->lastSeen, clock_.now());
}

TEST_F(RegistryTest, RecentLocalRecordIsNeverTakenByRemote) {
  reg_.addOrUpdate(offer("cam", "self", 0));
  // At 10 s the local record is still recent and holds even against TQ 255; after 6 s more it is
  // 16 s old and open to any offer.
  clock_.advance(10s);
  reg_.addOrUpdate(offer("cam", "B", 255));
  EXPECT_EQ(holderOf("cam"), "self");
  clock_.advance(6s);
  reg_.addOrUpdate(offer("cam", "B", 255));
  EXPECT_EQ(holderOf("cam"), "B");

  // Two local holders: the better TQ decides.
  Stream app = offer("app", "LOCAL-CLIENT", 0);
  app.localAnnounced = true;
  reg_.addOrUpdate(app);
  reg_.addOrUpdate(offer("app", "self", 0));
  EXPECT_EQ(holderOf("app"), "LOCAL-CLIENT");
  reg_.addOrUpdate(offer("app", "self", 1));
  EXPECT_EQ(holderOf("app"), "self");
}

TEST_F(RegistryTest, RecordsAreImmutableOnceHandedOut) {
  reg_.addOrUpdate(offer("cam", "A", 10));
  StreamPtr before = reg_.get("cam");
  reg_.addOrUpdate(offer("cam", "A", 20));
  // The pointer taken earlier keeps the replaced record alive, so it must still show the old TQ.
  EXPECT_EQ(before->tq, 10);
  EXPECT_EQ(reg_.get("cam")->tq, 20);
  EXPECT_EQ(reg_.get("missing"), nullptr);

  auto snap = reg_.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  // A snapshot holds copies, so changing one must not reach the table.
  snap[0].tq = 99;
  EXPECT_EQ(reg_.get("cam")->tq, 20);
  EXPECT_TRUE(StreamRegistry(clock_).snapshot().empty());
}

TEST_F(RegistryTest, PruneRemovesOnlyThisNodesRecordsOutsideTheKeepSet) {
  reg_.addOrUpdate(offer("a", "self", 0));
  reg_.addOrUpdate(offer("b", "self", 0));
  reg_.addOrUpdate(offer("c", "me", 0));
  reg_.addOrUpdate(offer("d", "LOCAL-CLIENT", 0));
  reg_.addOrUpdate(offer("e", "other", 5));
  // Takes "a" (self) and "c" (the node's name). "b" is in the keep set, and "d" and "e" have
  // holders that match neither name. The second call has an empty keep set and so takes "b" as
  // well, leaving two.
  EXPECT_EQ(reg_.pruneLocalNotIn({"b"}, "me"), 2);
  EXPECT_EQ(holderOf("a"), "<none>");
  EXPECT_EQ(holderOf("b"), "self");
  EXPECT_EQ(holderOf("c"), "<none>");
  EXPECT_EQ(holderOf("d"), "LOCAL-CLIENT");
  EXPECT_EQ(holderOf("e"), "other");
  EXPECT_EQ(reg_.pruneLocalNotIn({}, "me"), 1);
  EXPECT_EQ(reg_.size(), 2u);
}

TEST_F(RegistryTest, SweepKeepsAgeEqualToTTL) {
  reg_.addOrUpdate(offer("old", "A", 1));
  clock_.advance(1ms);
  reg_.addOrUpdate(offer("new", "A", 1));
  clock_.advance(30s);
  EXPECT_EQ(reg_.sweep(30s), 1);  // "old" is 30.001 s old, "new" exactly 30 s
  EXPECT_EQ(holderOf("old"), "<none>");
  EXPECT_EQ(holderOf("new"), "A");
}

TEST_F(RegistryTest, JanitorSweepsUntilStopped) {
  reg_.addOrUpdate(offer("cam", "A", 1));
  // The record is already 31 s old, past the 30 s limit, before the janitor starts, so the test
  // waits only for a sweep to happen and not for the record to age.
  clock_.advance(31s);
  std::stop_source stop;
  std::jthread janitor([&] { reg_.runJanitor(stop.get_token(), 5ms, 30s); });
  EXPECT_TRUE(testing::waitUntil([&] { return reg_.size() == 0; })) << "janitor never removed the expired record";
  stop.request_stop();
  janitor.join();
}

TEST_F(RegistryTest, ConcurrentWritersAndReadersAgree) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The four threads write the same 50 ids, s0 to s49, so stores, visits and lookups contend
        // for the same records.
        reg_.addOrUpdate(offer("s" + std::to_string(i % 50), "H" + std::to_string(t), i % 256));
        reg_.forEach([](const Stream& s) { ASSERT_FALSE(s.id.empty()); });
        if (auto s = reg_.get("s1")) {
          ASSERT_EQ(s->id, "s1");
        }
      }
    });
  // Destroying the jthreads joins them, so the checks below run after the last write.
  threads.clear();
  EXPECT_EQ(reg_.size(), 50u);
  reg_.forEach([](const Stream& s) { EXPECT_EQ(s.id[0], 's'); });
}

// A router has no real-time clock: NTP or a GPS fix steps its wall clock, in either direction.
// Ages run on the monotonic clock, so a step neither drops a live peer's record nor keeps a
// departed one, and freshness is judged as if nothing happened. lastSeen still shows the wall.
TEST(RegistryWallStep, ChangesNoDecision) {
  const struct {
    const char* name;
    Duration step;
  } cases[] = {{"wall clock set an hour ahead", 1h}, {"wall clock set an hour back", -1h}};
  constexpr Duration kTTL = 6s;  // peers announce every 5 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    StreamRegistry reg{clock};   // swept as the janitor would
    StreamRegistry held{clock};  // never swept: the 15 s freshness rule alone
    reg.addOrUpdate(offer("live", "A", 100));      // its holder keeps announcing
    reg.addOrUpdate(offer("departed", "A", 100));  // its holder went away
    held.addOrUpdate(offer("cam", "A", 100));
    clock.advance(1s);
    clock.stepWall(c.step);
    // Only 1 s has passed on the monotonic clock although the wall moved by an hour, so the lower
    // TQ must still lose.
    held.addOrUpdate(offer("cam", "B", 50));
    EXPECT_EQ(held.get("cam")->sourceNode, "A") << "a 1 s old record was taken as stale";

    for (int t = 2; t <= 20; ++t) {
      clock.advance(1s);
      // "live" is renewed at 5, 10, 15 and 20 s. Its age therefore peaks at 5 s, inside the 6 s
      // limit, and it must outlast every sweep.
      if (t % 5 == 0) {
        reg.addOrUpdate(offer("live", "A", 100));
        EXPECT_EQ(reg.get("live")->lastSeen, clock.now()) << "LastSeen shows the wall clock";
      }
      reg.sweep(kTTL);
      // The record was stored at 0 s, so its age is t. The sweep removes only what is older than 6
      // s: still there at t=6, gone at t=7.
      EXPECT_EQ(reg.get("departed") != nullptr, t <= 6) << "the departed holder's record at t=" << t;
      if (!reg.get("live")) {
        ADD_FAILURE() << "a live peer's record vanished at t=" << t;
        break;
      }
      // The two sides of the 15 s limit: at t=15 A's record is just recent and beats TQ 50, at
      // t=16 B takes it with that same lower TQ.
      if (t == 15 || t == 16) {
        held.addOrUpdate(offer("cam", "B", 50));
        EXPECT_EQ(held.get("cam")->sourceNode, t == 15 ? "A" : "B") << "freshness misjudged at t=" << t;
      }
    }
  }
}

Stream heard(std::string id, std::string sender, int64_t tq = 1) {
  Stream s = offer(std::move(id), sender, tq);
  s.sourceIP = std::move(sender);
  return s;
}

TEST_F(RegistryTest, RecordsFromPeersAreCappedInTotalAndPerSender) {
  using Offer = StreamRegistry::Offer;
  const std::string flooder = "10.0.0.1";
  for (size_t i = 0; i < StreamRegistry::kMaxRemotePerSender; ++i)
    ASSERT_EQ(reg_.addOrUpdateRemote(heard("f" + std::to_string(i), flooder)), Offer::Stored) << i;
  // The flooder holds 256 records by now, so a new id is refused, while f0, already held, skips
  // the cap checks below.
  EXPECT_EQ(reg_.addOrUpdateRemote(heard("f-new", flooder)), Offer::SenderFull);
  EXPECT_FALSE(reg_.get("f-new"));
  EXPECT_EQ(reg_.addOrUpdateRemote(heard("f0", flooder, 9)), Offer::Stored) << "an id already held still refreshes";
  EXPECT_EQ(reg_.get("f0")->tq, 9);
  EXPECT_EQ(reg_.addOrUpdateRemote(heard("other", "10.0.0.2")), Offer::Stored) << "one sender's cap holds back no other";

  // Fill the table from more senders up to the total cap.
  size_t held = StreamRegistry::kMaxRemotePerSender + 1;
  // Starts from 257 held: the flooder's 256 and "other". The remaining 3839 need 15 senders, 3 to
  // 17, the last with 255 records, so no sender meets its own cap before the table is full.
  for (int sender = 3; held < StreamRegistry::kMaxRemote; ++sender)
    for (size_t i = 0; i < StreamRegistry::kMaxRemotePerSender && held < StreamRegistry::kMaxRemote; ++i, ++held)
      ASSERT_EQ(reg_.addOrUpdateRemote(heard("s" + std::to_string(sender) + "-" + std::to_string(i),
                                            "10.0.1." + std::to_string(sender))),
                Offer::Stored);
  // This sender holds nothing yet, so the refusal can only come from the total cap.
  EXPECT_EQ(reg_.addOrUpdateRemote(heard("late", "10.0.9.9")), Offer::RegistryFull);
  EXPECT_EQ(reg_.addOrUpdateRemote(heard("other", "10.0.0.2", 50)), Offer::Stored);
  EXPECT_EQ(reg_.addOrUpdateRemote(heard("f1", flooder, 1)), Offer::Stored);
  // "other" was just refreshed with TQ 50, so TQ 10 from another holder loses. An id already held
  // is judged by the update rule and not by the caps, even with the table full.
  EXPECT_EQ(reg_.addOrUpdateRemote(heard("other", "10.0.0.9", 10)), Offer::Dropped) << "the update rule still applies";

  // The node's own records and its clients' are not the peers' to crowd out.
  reg_.addOrUpdate(offer("mine", "self", 0));
  EXPECT_TRUE(reg_.get("mine"));

  // Records that expire or are taken over by a local one give their room back.
  clock_.advance(10s);
  reg_.addOrUpdate(offer("mine", "self", 0));
  // f0 is only 10 s old and held by the flooder with TQ 9, so the local offer needs the better TQ
  // to take it. The entry then no longer counts as remote, which leaves the flooder at 255 and the
  // table at 4095: room for f-new under both caps.
  reg_.addOrUpdate(offer("f0", "self", 255));
  ASSERT_EQ(reg_.get("f0")->sourceNode, "self");
  EXPECT_EQ(reg_.addOrUpdateRemote(heard("f-new", flooder)), Offer::Stored) << "f0's room was not given back";
  clock_.advance(25s);
  // At 35 s in all, "mine" is renewed while f0 and f-new are 25 s old. The peers' other records
  // are 35 s old, so the 30 s sweep clears them and "late" finds room.
  reg_.addOrUpdate(offer("mine", "self", 0));
  reg_.sweep(30s);
  EXPECT_EQ(reg_.size(), 3u) << "only mine, f0 and f-new are younger than 30 s";
  EXPECT_EQ(reg_.addOrUpdateRemote(heard("late", "10.0.9.9")), Offer::Stored);
}

TEST_F(RegistryTest, OnlyRecordsAnnouncedThroughThisNodesAPIAreItsClients) {
  Stream phone{.id = "phone", .sourceNode = "LOCAL-CLIENT", .status = "online", .localAnnounced = true};
  reg_.addOrUpdate(phone);
  EXPECT_EQ(reg_.countLocalAnnounced(), 1u);

  // A peer's "LOCAL-CLIENT" record names the peer's client, whatever the peer claims.
  Stream echo{.id = "phone", .sourceNode = "LOCAL-CLIENT", .sourceIP = "10.0.0.2", .tq = 255, .localAnnounced = true};
  EXPECT_EQ(reg_.addOrUpdateRemote(echo), StreamRegistry::Offer::Dropped) << "a peer took over our client's record";
  EXPECT_TRUE(reg_.get("phone")->localAnnounced);
  Stream tablet = echo;
  tablet.id = "tablet";
  EXPECT_EQ(reg_.addOrUpdateRemote(tablet), StreamRegistry::Offer::Stored);
  EXPECT_FALSE(reg_.get("tablet")->localAnnounced);
  EXPECT_FALSE(reg_.get("tablet")->isLocal());
  EXPECT_EQ(reg_.countLocalAnnounced(), 1u);

  // Our own client announcing the same id takes it over; the count follows replacement and expiry.
  reg_.addOrUpdate(Stream{.id = "tablet", .sourceNode = "LOCAL-CLIENT", .localAnnounced = true});
  EXPECT_TRUE(reg_.get("tablet")->localAnnounced);
  EXPECT_EQ(reg_.countLocalAnnounced(), 2u);
  clock_.advance(16s);
  reg_.addOrUpdateRemote(tablet);
  EXPECT_FALSE(reg_.get("tablet")->localAnnounced) << "a stale record goes to any offer";
  EXPECT_EQ(reg_.countLocalAnnounced(), 1u);
  clock_.advance(15s);
  reg_.sweep(30s);
  EXPECT_EQ(reg_.countLocalAnnounced(), 0u);
  EXPECT_TRUE(reg_.get("tablet"));
}

TEST_F(RegistryTest, RecordsFromPeersAreCappedInBytesAndBySenderLink) {
  using Offer = StreamRegistry::Offer;
  // Records as large as a datagram lets them be: the byte caps bind long before the counts.
  auto big = [](const std::string& id, const std::string& sender) {
    Stream s = heard(id + std::string(kMaxStreamIDBytes - id.size(), '<'), sender);
    s.sourceNode = std::string(kMaxStreamHolderNameBytes, '&');
    return s;
  };
  // What one of them is charged, as stored.
  const size_t empty = reg_.bytes();
  ASSERT_EQ(reg_.addOrUpdateRemote(big("a0", "10.0.0.1")), Offer::Stored);
  const size_t each = reg_.bytes() - empty;
  const size_t perSender = reg_.maxRemoteBytesPerSender() / each;
  ASSERT_LT(perSender, StreamRegistry::kMaxRemotePerSender);
  size_t i = 1;
  for (; i < perSender; ++i) ASSERT_EQ(reg_.addOrUpdateRemote(big("a" + std::to_string(i), "10.0.0.1")), Offer::Stored);
  EXPECT_EQ(reg_.addOrUpdateRemote(big("a-new", "10.0.0.1")), Offer::SenderFull);
  // Held ids that shrink give room back, and a small new one comes in (how much room the big
  // ones left depends on the machine's sizes).
  size_t shrunk = 0;
  do {
    ASSERT_LT(shrunk, 8u) << "shrinking records never made room";
    Stream smaller = big("a" + std::to_string(++shrunk), "10.0.0.1");
    smaller.sourceNode = "short";  // another holder, on a better link: it takes the record
    smaller.tq = 2;
    ASSERT_EQ(reg_.addOrUpdateRemote(smaller), Offer::Stored) << "a held id could not shrink";
  } while (reg_.addOrUpdateRemote(heard("a-small", "10.0.0.1")) != Offer::Stored);
  EXPECT_EQ(reg_.addOrUpdateRemote(big("a0", "10.0.0.1")), Offer::Stored) << "an id already held still refreshes";
  Stream grown = heard("a-small", "10.0.0.1");
  grown.status.assign(each, 's');
  EXPECT_EQ(reg_.addOrUpdateRemote(grown), Offer::SenderFull) << "a refresh grew past the sender's cap";
  EXPECT_EQ(reg_.get("a-small")->status, "");
  grown.status.clear();
  EXPECT_EQ(reg_.addOrUpdateRemote(grown), Offer::Stored) << "a refresh of the same size was refused";

  // Many addresses of one link are one sender.
  const std::string mac = "02:00:00:00:00:01";
  for (size_t k = 0; k < perSender; ++k)
    ASSERT_EQ(reg_.addOrUpdateRemote(big("m" + std::to_string(k), "10.0.1." + std::to_string(k)), mac), Offer::Stored);
  EXPECT_EQ(reg_.addOrUpdateRemote(big("m-new", "10.0.1.250"), mac), Offer::SenderFull);
  EXPECT_EQ(reg_.addOrUpdateRemote(big("m-new", "10.0.1.250"), "02:00:00:00:00:02"), Offer::Stored);

  // The total: fill it from senders of their own.
  for (int sender = 2;; ++sender) {
    Offer got = Offer::Stored;
    for (size_t k = 0; k < perSender && got == Offer::Stored; ++k)
      got = reg_.addOrUpdateRemote(big("s" + std::to_string(sender) + "-" + std::to_string(k), "10.0.2." + std::to_string(sender)));
    if (got == Offer::RegistryFull) break;
    ASSERT_EQ(got, Offer::Stored);
    ASSERT_LT(sender, 200) << "the registry never filled";
  }
  EXPECT_LE(reg_.bytes(), reg_.maxRemoteBytes());
  EXPECT_GT(reg_.bytes(), reg_.maxRemoteBytes() - each);
  EXPECT_EQ(reg_.addOrUpdateRemote(big("late", "10.0.9.9")), Offer::RegistryFull);
  // The node's own records are not the peers' to crowd out, and count in the total of all.
  const size_t before = reg_.bytes();
  reg_.addOrUpdate(offer("mine", "self", 0));
  ASSERT_TRUE(reg_.get("mine"));
  EXPECT_EQ(reg_.bytes(), before + heldBytes(*reg_.get("mine")));

  clock_.advance(31s);
  reg_.sweep(30s);
  EXPECT_EQ(reg_.bytes(), 0u);
  EXPECT_EQ(reg_.addOrUpdateRemote(big("late", "10.0.9.9")), Offer::Stored);
}

}  // namespace
}  // namespace velorand
