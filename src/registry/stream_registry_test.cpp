#include "registry/stream_registry.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

Stream offer(std::string id, std::string holder, int64_t tq) {
  Stream s;
  s.ID = std::move(id);
  s.SourceNode = std::move(holder);
  s.TQ = tq;
  return s;
}

class RegistryTest : public ::testing::Test {
 protected:
  FakeClock clock;
  StreamRegistry reg{clock};
  std::string holderOf(const std::string& id) {
    auto s = reg.Get(id);
    return s ? s->SourceNode : "<none>";
  }
};

TEST_F(RegistryTest, OtherHolderNeedsStrictlyBetterTQWhileRecent) {
  reg.AddOrUpdate(offer("cam", "A", 200));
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
    clock.advance(st.advance);
    reg.AddOrUpdate(st.s);
    auto got = reg.Get("cam");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->SourceNode, st.holder);
    EXPECT_EQ(got->TQ, st.tq);
  }
}

TEST_F(RegistryTest, DroppedOfferDoesNotRefreshLastSeen) {
  reg.AddOrUpdate(offer("cam", "A", 200));
  Time stored = reg.Get("cam")->LastSeen;
  clock.advance(5s);
  reg.AddOrUpdate(offer("cam", "B", 100));
  EXPECT_EQ(reg.Get("cam")->LastSeen, stored);
  clock.advance(5s);
  reg.AddOrUpdate(offer("cam", "A", 100));
  EXPECT_EQ(reg.Get("cam")->LastSeen, clock.now());
}

TEST_F(RegistryTest, RecentLocalRecordIsNeverTakenByRemote) {
  reg.AddOrUpdate(offer("cam", "self", 0));
  clock.advance(10s);
  reg.AddOrUpdate(offer("cam", "B", 255));
  EXPECT_EQ(holderOf("cam"), "self");
  clock.advance(6s);
  reg.AddOrUpdate(offer("cam", "B", 255));
  EXPECT_EQ(holderOf("cam"), "B");

  // Two local holders: the better TQ decides.
  Stream app = offer("app", "LOCAL-CLIENT", 0);
  app.LocalAnnounced = true;
  reg.AddOrUpdate(app);
  reg.AddOrUpdate(offer("app", "self", 0));
  EXPECT_EQ(holderOf("app"), "LOCAL-CLIENT");
  reg.AddOrUpdate(offer("app", "self", 1));
  EXPECT_EQ(holderOf("app"), "self");
}

TEST_F(RegistryTest, RecordsAreImmutableOnceHandedOut) {
  reg.AddOrUpdate(offer("cam", "A", 10));
  StreamPtr before = reg.Get("cam");
  reg.AddOrUpdate(offer("cam", "A", 20));
  EXPECT_EQ(before->TQ, 10);
  EXPECT_EQ(reg.Get("cam")->TQ, 20);
  EXPECT_EQ(reg.Get("missing"), nullptr);

  auto snap = reg.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  snap[0].TQ = 99;
  EXPECT_EQ(reg.Get("cam")->TQ, 20);
  EXPECT_TRUE(StreamRegistry(clock).Snapshot().empty());
}

TEST_F(RegistryTest, PruneRemovesOnlyThisNodesRecordsOutsideTheKeepSet) {
  reg.AddOrUpdate(offer("a", "self", 0));
  reg.AddOrUpdate(offer("b", "self", 0));
  reg.AddOrUpdate(offer("c", "me", 0));
  reg.AddOrUpdate(offer("d", "LOCAL-CLIENT", 0));
  reg.AddOrUpdate(offer("e", "other", 5));
  EXPECT_EQ(reg.PruneLocalNotIn({"b"}, "me"), 2);
  EXPECT_EQ(holderOf("a"), "<none>");
  EXPECT_EQ(holderOf("b"), "self");
  EXPECT_EQ(holderOf("c"), "<none>");
  EXPECT_EQ(holderOf("d"), "LOCAL-CLIENT");
  EXPECT_EQ(holderOf("e"), "other");
  EXPECT_EQ(reg.PruneLocalNotIn({}, "me"), 1);
  EXPECT_EQ(reg.Size(), 2u);
}

TEST_F(RegistryTest, SweepKeepsAgeEqualToTTL) {
  reg.AddOrUpdate(offer("old", "A", 1));
  clock.advance(1ms);
  reg.AddOrUpdate(offer("new", "A", 1));
  clock.advance(30s);
  EXPECT_EQ(reg.Sweep(30s), 1);  // "old" is 30.001 s old, "new" exactly 30 s
  EXPECT_EQ(holderOf("old"), "<none>");
  EXPECT_EQ(holderOf("new"), "A");
}

TEST_F(RegistryTest, JanitorSweepsUntilStopped) {
  reg.AddOrUpdate(offer("cam", "A", 1));
  clock.advance(31s);
  std::stop_source stop;
  std::jthread janitor([&] { reg.StartJanitor(stop.get_token(), 5ms, 30s); });
  EXPECT_TRUE(testing::waitUntil([&] { return reg.Size() == 0; })) << "janitor never removed the expired record";
  stop.request_stop();
  janitor.join();
}

TEST_F(RegistryTest, ConcurrentWritersAndReadersAgree) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        reg.AddOrUpdate(offer("s" + std::to_string(i % 50), "H" + std::to_string(t), i % 256));
        reg.ForEach([](const Stream& s) { ASSERT_FALSE(s.ID.empty()); });
        if (auto s = reg.Get("s1")) {
          ASSERT_EQ(s->ID, "s1");
        }
      }
    });
  threads.clear();
  EXPECT_EQ(reg.Size(), 50u);
  reg.ForEach([](const Stream& s) { EXPECT_EQ(s.ID[0], 's'); });
}

// A router has no real-time clock: NTP or a GPS fix steps its wall clock, in either direction.
// Ages run on the monotonic clock, so a step neither drops a live peer's record nor keeps a
// departed one, and freshness is judged as if nothing happened. LastSeen still shows the wall.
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
    reg.AddOrUpdate(offer("live", "A", 100));      // its holder keeps announcing
    reg.AddOrUpdate(offer("departed", "A", 100));  // its holder went away
    held.AddOrUpdate(offer("cam", "A", 100));
    clock.advance(1s);
    clock.stepWall(c.step);
    held.AddOrUpdate(offer("cam", "B", 50));
    EXPECT_EQ(held.Get("cam")->SourceNode, "A") << "a 1 s old record was taken as stale";

    for (int t = 2; t <= 20; ++t) {
      clock.advance(1s);
      if (t % 5 == 0) {
        reg.AddOrUpdate(offer("live", "A", 100));
        EXPECT_EQ(reg.Get("live")->LastSeen, clock.now()) << "LastSeen shows the wall clock";
      }
      reg.Sweep(kTTL);
      EXPECT_EQ(reg.Get("departed") != nullptr, t <= 6) << "the departed holder's record at t=" << t;
      if (!reg.Get("live")) {
        ADD_FAILURE() << "a live peer's record vanished at t=" << t;
        break;
      }
      if (t == 15 || t == 16) {
        held.AddOrUpdate(offer("cam", "B", 50));
        EXPECT_EQ(held.Get("cam")->SourceNode, t == 15 ? "A" : "B") << "freshness misjudged at t=" << t;
      }
    }
  }
}

Stream heard(std::string id, std::string sender, int64_t tq = 1) {
  Stream s = offer(std::move(id), sender, tq);
  s.SourceIP = std::move(sender);
  return s;
}

TEST_F(RegistryTest, RecordsFromPeersAreCappedInTotalAndPerSender) {
  using Offer = StreamRegistry::Offer;
  const std::string flooder = "10.0.0.1";
  for (size_t i = 0; i < StreamRegistry::kMaxRemotePerSender; ++i)
    ASSERT_EQ(reg.AddOrUpdateRemote(heard("f" + std::to_string(i), flooder)), Offer::Stored) << i;
  EXPECT_EQ(reg.AddOrUpdateRemote(heard("f-new", flooder)), Offer::SenderFull);
  EXPECT_FALSE(reg.Get("f-new"));
  EXPECT_EQ(reg.AddOrUpdateRemote(heard("f0", flooder, 9)), Offer::Stored) << "an id already held still refreshes";
  EXPECT_EQ(reg.Get("f0")->TQ, 9);
  EXPECT_EQ(reg.AddOrUpdateRemote(heard("other", "10.0.0.2")), Offer::Stored) << "one sender's cap holds back no other";

  // Fill the table from more senders up to the total cap.
  size_t held = StreamRegistry::kMaxRemotePerSender + 1;
  for (int sender = 3; held < StreamRegistry::kMaxRemote; ++sender)
    for (size_t i = 0; i < StreamRegistry::kMaxRemotePerSender && held < StreamRegistry::kMaxRemote; ++i, ++held)
      ASSERT_EQ(reg.AddOrUpdateRemote(heard("s" + std::to_string(sender) + "-" + std::to_string(i),
                                            "10.0.1." + std::to_string(sender))),
                Offer::Stored);
  EXPECT_EQ(reg.AddOrUpdateRemote(heard("late", "10.0.9.9")), Offer::RegistryFull);
  EXPECT_EQ(reg.AddOrUpdateRemote(heard("other", "10.0.0.2", 50)), Offer::Stored);
  EXPECT_EQ(reg.AddOrUpdateRemote(heard("f1", flooder, 1)), Offer::Stored);
  EXPECT_EQ(reg.AddOrUpdateRemote(heard("other", "10.0.0.9", 10)), Offer::Dropped) << "the update rule still applies";

  // The node's own records and its clients' are not the peers' to crowd out.
  reg.AddOrUpdate(offer("mine", "self", 0));
  EXPECT_TRUE(reg.Get("mine"));

  // Records that expire or are taken over by a local one give their room back.
  clock.advance(10s);
  reg.AddOrUpdate(offer("mine", "self", 0));
  reg.AddOrUpdate(offer("f0", "self", 255));
  ASSERT_EQ(reg.Get("f0")->SourceNode, "self");
  EXPECT_EQ(reg.AddOrUpdateRemote(heard("f-new", flooder)), Offer::Stored) << "f0's room was not given back";
  clock.advance(25s);
  reg.AddOrUpdate(offer("mine", "self", 0));
  reg.Sweep(30s);
  EXPECT_EQ(reg.Size(), 3u) << "only mine, f0 and f-new are younger than 30 s";
  EXPECT_EQ(reg.AddOrUpdateRemote(heard("late", "10.0.9.9")), Offer::Stored);
}

TEST_F(RegistryTest, OnlyRecordsAnnouncedThroughThisNodesAPIAreItsClients) {
  Stream phone{.ID = "phone", .SourceNode = "LOCAL-CLIENT", .Status = "online", .LocalAnnounced = true};
  reg.AddOrUpdate(phone);
  EXPECT_EQ(reg.CountLocalAnnounced(), 1u);

  // A peer's "LOCAL-CLIENT" record names the peer's client, whatever the peer claims.
  Stream echo{.ID = "phone", .SourceNode = "LOCAL-CLIENT", .SourceIP = "10.0.0.2", .TQ = 255, .LocalAnnounced = true};
  EXPECT_EQ(reg.AddOrUpdateRemote(echo), StreamRegistry::Offer::Dropped) << "a peer took over our client's record";
  EXPECT_TRUE(reg.Get("phone")->LocalAnnounced);
  Stream tablet = echo;
  tablet.ID = "tablet";
  EXPECT_EQ(reg.AddOrUpdateRemote(tablet), StreamRegistry::Offer::Stored);
  EXPECT_FALSE(reg.Get("tablet")->LocalAnnounced);
  EXPECT_FALSE(reg.Get("tablet")->isLocal());
  EXPECT_EQ(reg.CountLocalAnnounced(), 1u);

  // Our own client announcing the same id takes it over; the count follows replacement and expiry.
  reg.AddOrUpdate(Stream{.ID = "tablet", .SourceNode = "LOCAL-CLIENT", .LocalAnnounced = true});
  EXPECT_TRUE(reg.Get("tablet")->LocalAnnounced);
  EXPECT_EQ(reg.CountLocalAnnounced(), 2u);
  clock.advance(16s);
  reg.AddOrUpdateRemote(tablet);
  EXPECT_FALSE(reg.Get("tablet")->LocalAnnounced) << "a stale record goes to any offer";
  EXPECT_EQ(reg.CountLocalAnnounced(), 1u);
  clock.advance(15s);
  reg.Sweep(30s);
  EXPECT_EQ(reg.CountLocalAnnounced(), 0u);
  EXPECT_TRUE(reg.Get("tablet"));
}

}  // namespace
}  // namespace velorand
