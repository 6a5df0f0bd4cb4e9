#include "base/threads.h"

#include <pthread.h>

#include <atomic>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/periodic.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using velorand::testing::waitUntil;

size_t ownStackSize() {
  pthread_attr_t a;
  size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &a) == 0) {
    ::pthread_attr_getstacksize(&a, &size);
    ::pthread_attr_destroy(&a);
  }
  return size;
}

TEST(Thread, RunsWithTheStackAskedForAndStopsOnDestruction) {
  std::atomic<size_t> stack{0};
  std::atomic<bool> sawStop{false};
  {
    auto t = Thread::start("t-small", [&](std::stop_token st) {
      stack = ownStackSize();
      sleepFor(st, 1h);
      sawStop = st.stop_requested();
    }, {}, 192 * 1024);
    ASSERT_TRUE(t) << t.error().text;
    ASSERT_TRUE(waitUntil([&] { return stack.load() != 0; }));
  }
  EXPECT_TRUE(sawStop.load());
  EXPECT_GE(stack.load(), 192u * 1024);
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(stack.load(), 256u * 1024);  // ThreadSanitizer adds room of its own
#endif
}

TEST(Thread, ParentStopReachesTheBody) {
  std::stop_source parent;
  std::atomic<bool> done{false};
  auto t = Thread::start("t-parent", [&](std::stop_token st) {
    sleepFor(st, 1h);
    done = true;
  }, parent.get_token());
  ASSERT_TRUE(t);
  parent.request_stop();
  EXPECT_TRUE(waitUntil([&] { return done.load() && t->finished(); }));
}

TEST(Thread, FailureToStartIsAnErrorValue) {
  // No machine gives a thread a stack of half the address space, a 32-bit one least of all.
  auto t = Thread::start("t-huge", [](std::stop_token) {}, {}, std::numeric_limits<size_t>::max() / 2 + 1);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text.rfind("start thread t-huge: ", 0), 0u) << t.error().text;
}

TEST(Thread, AnExceptionEndsOnlyItsThread) {
  velorand::testing::LogCapture logs;
  auto t = Thread::start("t-throw", [](std::stop_token) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t);
  ASSERT_TRUE(waitUntil([&] { return t->finished(); }));
  t->join();
  EXPECT_TRUE(logs.contains("[THREAD] t-throw ended by an exception: boom"));
}

TEST(Thread, DefaultStackAppliesToThreadsStartedElsewhere) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's thread start keeps its own default stack";
#endif
  pthread_attr_t saved;
  ASSERT_EQ(::pthread_getattr_default_np(&saved), 0);
  ASSERT_TRUE(setDefaultThreadStack(320 * 1024));
  size_t seen = 0;
  std::thread([&] { seen = ownStackSize(); }).join();
  ::pthread_setattr_default_np(&saved);
  ::pthread_attr_destroy(&saved);
  EXPECT_GE(seen, 320u * 1024);
#if !defined(__SANITIZE_ADDRESS__)
  // glibc hands a new thread a cached stack of an exited one when that is at most four times
  // as large: under the address sanitizer the earlier tests' threads (1 MiB stacks) qualify.
  EXPECT_LT(seen, 400u * 1024);
#endif
}

TEST(ThreadGroup, CapRefusesUntilAThreadFinishes) {
  ThreadGroup g("grp", 2);
  std::stop_source release;
  auto blocker = [tok = release.get_token()](std::stop_token st) {
    while (!tok.stop_requested() && !st.stop_requested()) sleepFor(st, 1ms);
  };
  ASSERT_TRUE(g.spawn(blocker));
  ASSERT_TRUE(g.spawn(blocker));
  auto third = g.spawn(blocker);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text, "grp: 2 threads busy");
  release.request_stop();
  ASSERT_TRUE(waitUntil([&] { return g.running() == 0; }));
  EXPECT_TRUE(g.spawn([](std::stop_token) {}));  // the finished ones were reaped
}

TEST(ThreadGroup, StopAndJoinEndsEveryThreadAndRefusesNewOnes) {
  ThreadGroup g("grp");
  std::atomic<int> ended{0};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(g.spawn([&](std::stop_token st) {
      sleepFor(st, 1h);
      ++ended;
    }));
  g.stopAndJoin();
  EXPECT_EQ(ended.load(), 5);
  EXPECT_EQ(g.running(), 0u);
  auto late = g.spawn([](std::stop_token) {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "grp: stopping");
}

// An object owning a group may lose its last reference on one of the group's threads (a
// callback that held it finishes last): its destruction there lets that thread go instead of
// waiting for itself, and joins the others.
TEST(ThreadGroup, DestroyedOnItsOwnThreadLetsThatThreadGo) {
  struct Owner {
    ThreadGroup group{"own", 0};
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> otherEnded{false}, selfReturned{false};
  std::latch ready(1);
  ASSERT_TRUE(owner->group.spawn([&otherEnded](std::stop_token st) {
    sleepFor(st, 1h);
    otherEnded = true;
  }));
  ASSERT_TRUE(owner->group.spawn([held = std::shared_ptr<Owner>(owner), &ready, &selfReturned](std::stop_token) mutable {
    ready.wait();
    held.reset();  // the last reference: the group is destroyed on this thread
    selfReturned = true;
  }));
  owner.reset();
  ready.count_down();
  ASSERT_TRUE(waitUntil([&] { return selfReturned.load(); }, 10s)) << "the thread waited for itself";
  EXPECT_TRUE(otherEnded.load()) << "the group's other thread was stopped and joined";
}

TEST(WorkerPool, RefusesBeyondTheCapAndReusesThreads) {
  WorkerPool pool("pool", 2, 1h);
  std::latch started(2);
  std::stop_source release;
  auto hold = [&](std::stop_token st) {
    started.count_down();
    while (!release.stop_requested() && !st.stop_requested()) sleepFor(st, 1ms);
  };
  ASSERT_TRUE(pool.tryRun(hold));
  ASSERT_TRUE(pool.tryRun(hold));
  started.wait();
  auto refused = pool.tryRun([](std::stop_token) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "all 2 workers busy");

  release.request_stop();
  ASSERT_TRUE(waitUntil([&] { return pool.busy() == 0; }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(waitUntil([&] { return pool.tryRun([&](std::stop_token) { ++ran; }).has_value(); }));
  }
  ASSERT_TRUE(waitUntil([&] { return ran.load() == 20; }));
  EXPECT_EQ(pool.threads(), 2u);  // idle threads took the later tasks
}

TEST(WorkerPool, IdleThreadsLeaveAndStopReachesRunningTasks) {
  WorkerPool pool("pool", 4, 20ms);
  ASSERT_TRUE(pool.tryRun([](std::stop_token) {}));
  EXPECT_TRUE(waitUntil([&] { return pool.threads() == 0; }));

  std::atomic<bool> sawStop{false};
  std::latch running(1);
  ASSERT_TRUE(pool.tryRun([&](std::stop_token st) {
    running.count_down();
    sleepFor(st, 1h);
    sawStop = st.stop_requested();
  }));
  running.wait();
  pool.stop();
  EXPECT_TRUE(sawStop.load());
  EXPECT_FALSE(pool.tryRun([](std::stop_token) {}));
}

}  // namespace
}  // namespace velorand
