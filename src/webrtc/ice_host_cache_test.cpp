/*
 * Drives the cache with a scripted resolver and a clock the tests move by hand, so expiry is
 * reached without real waiting; only the worker's progress is polled for, with waitUntil. The
 * count of lookups tells a remembered answer from a fresh one. The last two tests call the system
 * lookup and the URL parser directly, without a cache.
 */
#include "webrtc/ice_host_cache.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/test_support.h"

namespace velorand {
namespace {

using testing::waitUntil;

// A resolver whose answers the test sets, counting the lookups it is asked for.
struct FakeResolver {
  // Guards both maps: the function from lookup() runs on the cache's worker while the test thread
  // sets answers and reads counts.
  std::mutex mu;
  std::map<std::string, std::optional<std::string>> answers;
  std::map<std::string, int> asked;
  ICEHostCache::Lookup lookup() {
    return [this](const std::string& host) -> std::optional<std::string> {
      std::lock_guard l(mu);
      asked[host]++;
      // A host with no answer set gets an empty optional inserted here, which the cache takes as a
      // failed lookup.
      return answers[host];
    };
  }
  void set(const std::string& host, std::optional<std::string> a) {
    std::lock_guard l(mu);
    answers[host] = std::move(a);
  }
  int lookups(const std::string& host) {
    std::lock_guard l(mu);
    return asked[host];
  }
};

TEST(ICEHostCache, LooksUpOnceThenAnswersFromMemoryUntilTheAddressIsOld) {
  FakeResolver r;
  r.set("stun.example", "192.0.2.7");
  FakeClock clock;
  ICEHostCache cache(r.lookup(), clock, {.keep = std::chrono::minutes(5), .keepFailed = std::chrono::seconds(30)});

  EXPECT_EQ(cache.resolve("stun.example"), std::nullopt) << "the first call never waits for the lookup";
  // Polling with resolve adds no lookups: the entry is pending until the answer is stored, and
  // fresh from then on.
  ASSERT_TRUE(waitUntil([&] { return cache.resolve("stun.example") == "192.0.2.7"; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.resolve("stun.example"), "192.0.2.7");
  EXPECT_EQ(r.lookups("stun.example"), 1);

  // Old: the known address is still used while a refresh runs, then the new one.
  r.set("stun.example", "192.0.2.8");
  clock.advance(std::chrono::minutes(5));
  // Certain to be the old address although this call queues the refresh: resolve holds the cache's
  // mutex until it has read the address, and the worker needs that mutex to store a new one.
  EXPECT_EQ(cache.resolve("stun.example"), "192.0.2.7");
  ASSERT_TRUE(waitUntil([&] { return cache.resolve("stun.example") == "192.0.2.8"; }));
  EXPECT_EQ(r.lookups("stun.example"), 2);
}

TEST(ICEHostCache, FailedLookupsAreRetriedLaterAndKeepTheLastGoodAddress) {
  FakeResolver r;
  FakeClock clock;
  ICEHostCache cache(r.lookup(), clock, {.keep = std::chrono::minutes(5), .keepFailed = std::chrono::seconds(30)});

  cache.prefetch("turn.example");
  ASSERT_TRUE(waitUntil([&] { return r.lookups("turn.example") == 1; }));
  // Answered (as unknown) without another lookup until the failure is 30 s old.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(cache.resolve("turn.example"), std::nullopt);
  r.set("turn.example", "198.51.100.1");
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(cache.resolve("turn.example"), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return cache.resolve("turn.example") == "198.51.100.1"; }));
  EXPECT_EQ(r.lookups("turn.example"), 2);

  // The resolver goes away: the last good address stays in use.
  r.set("turn.example", std::nullopt);
  // Five minutes is the keep set above, so the good address falls due and the next resolve starts
  // the third lookup, which fails.
  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(cache.resolve("turn.example"), "198.51.100.1");
  ASSERT_TRUE(waitUntil([&] { return r.lookups("turn.example") == 3; }));
  EXPECT_EQ(cache.resolve("turn.example"), "198.51.100.1");
}

TEST(ICEHostCache, ManyCallersWhileALookupRunsStartOnlyOne) {
  // These locals stand outside the block so that they outlive the cache, whose worker uses them by
  // reference.
  std::atomic<bool> release = false;
  std::atomic<int> lookups = 0;
  FakeClock clock;
  {
    ICEHostCache cache(
        [&](const std::string&) -> std::optional<std::string> {
          lookups++;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return "192.0.2.1";
        },
        clock);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(cache.resolve("slow.example"), std::nullopt);
    // EXPECT and not ASSERT: returning here with release still false would leave the lookup
    // spinning and the cache's destructor waiting for it.
    EXPECT_TRUE(waitUntil([&] { return lookups == 1; }));
    release = true;
    EXPECT_TRUE(waitUntil([&] { return cache.resolve("slow.example").has_value(); }));
  }
  // Read once the cache is gone, when no lookup can still raise the count.
  EXPECT_EQ(lookups, 1);
}

TEST(ICEHostCache, SystemLookupAnswersLiteralsWithoutAResolver) {
  EXPECT_EQ(ICEHostCache::systemLookup("127.0.0.1"), "127.0.0.1");
}

TEST(FindICEURLHost, Table) {
  struct Case {
    std::string url;
    std::string host;  // empty: no host found
    bool literal;
  };
  const Case cases[] = {
      {"stun:stun.example.org:19302", "stun.example.org", false},
      {"stun:192.0.2.1:19302", "192.0.2.1", true},
      {"turn:turn.example.org:3478?transport=udp", "turn.example.org", false},
      {"turn:10.77.0.1:3478?transport=tcp", "10.77.0.1", true},
      {"turn:[2001:db8::1]:3478?transport=udp", "[2001:db8::1]", true},
      {"stun://stun.example.org:19302", "stun.example.org", false},
      {"stun:host-without-port", "host-without-port", false},
      {"stun:1.2.3", "1.2.3", false},  // not a dotted quad: looked up like any name
      {"stun:", "", false},
      {"nothing", "", false},
      {"turn:[2001:db8::1", "", false},
  };
  for (const auto& c : cases) {
    auto h = findICEURLHost(c.url);
    if (c.host.empty()) {
      EXPECT_FALSE(h) << c.url;
      continue;
    }
    ASSERT_TRUE(h) << c.url;
    // Cutting the host out of the URL checks pos and len together; for IPv6 the brackets count as
    // part of the host.
    EXPECT_EQ(c.url.substr(h->pos, h->len), c.host) << c.url;
    EXPECT_EQ(h->literal, c.literal) << c.url;
  }
}

}  // namespace
}  // namespace velorand
