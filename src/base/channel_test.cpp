/*
 * Checks that a value passes between threads only when a receiver takes it, and that timeouts and
 * stop requests end a wait.
 */
#include "base/channel.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velorand {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SendCompletesOnlyWhenReceived) {
  Channel<std::string> ch;
  std::atomic<bool> sent{false};
  std::jthread sender([&](std::stop_token st) {
    EXPECT_TRUE(ch.send("cam1", st));
    sent = true;
  });
  // Nobody has received yet, so the sender must still be waiting.
  EXPECT_FALSE(sent.load());
  std::stop_source never;
  auto v = ch.recv(never.get_token());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "cam1");
  // send may return a little after recv does, so sent is checked only once the thread has ended.
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, SendForGivesUpAndWithdrawsTheValue) {
  Channel<int> ch;
  EXPECT_FALSE(ch.sendFor(7, 20ms));
  EXPECT_FALSE(ch.tryRecv().has_value());  // the withdrawn value is not delivered later
}

TEST(Channel, ReceiveEndsOnStop) {
  Channel<int> ch;
  std::stop_source stop;
  std::jthread receiver([&] { EXPECT_FALSE(ch.recv(stop.get_token()).has_value()); });
  // Works whether the receiver is already waiting or has not started yet: a stop requested earlier
  // also ends recv.
  stop.request_stop();
}

TEST(Channel, SelectTakesFromEitherChannel) {
  Channel<std::string> a;
  Channel<int> b;
  Select2 sel(a, b);
  std::stop_source stop;
  std::jthread s1([&](std::stop_token st) { b.send(42, st); });
  auto v = sel.recv(stop.get_token());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->index(), 1u);
  EXPECT_EQ(std::get<1>(*v), 42);
  std::jthread s2([&](std::stop_token st) { a.send("x", st); });
  v = sel.recv(stop.get_token());
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<0>(*v), "x");
  // Both channels are empty now, so only the stop request can end recv.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(sel.recv(stop.get_token()).has_value());
}

}  // namespace
}  // namespace velorand
