// The real agent under a hostile client, as the routers run it: in a network namespace of its
// own, under the 32-bit routers' address-space limit (2 GiB), beside a media server stand-in
// whose paths never become ready. One address floods the API with requests that wait and with
// headers that trickle in a byte a second; another address asks for /api/info all the while.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "testing/netns_pair.h"

namespace velorand {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hostile clients from the given addresses: `held` connections that each POST a WHEP offer for an announced stream
// (the agent waits up to 10 s for it to become ready) and `slow` connections that send a header
// a byte a second. A connection that ends is opened again, until the deadline.
class Flood {
 public:
  Flood(tcp::endpoint target, std::vector<std::string> from, int held, int slow, Clock::time_point until)
      : target_(target), from_(std::move(from)), until_(until) {
    for (int i = 0; i < held; ++i) startHeld(i);
    for (int i = 0; i < slow; ++i) startSlow();
  }
  void run() { ioc_.run_until(until_); }

 private:
  struct Conn {
    explicit Conn(net::io_context& ioc) : sock(ioc), timer(ioc) {}
    tcp::socket sock;
    net::steady_timer timer;
    std::string out;
    size_t sent = 0;
    char in[512];
  };
  void again(std::function<void()> f) {
    if (Clock::now() >= until_) return;
    auto t = std::make_shared<net::steady_timer>(ioc_, 50ms);
    t->async_wait([t, f](auto) { f(); });
  }
  void startHeld(int i) {
    auto c = std::make_shared<Conn>(ioc_);
    c->out = "POST /whep/cam" + std::to_string(i % 8) +
             " HTTP/1.1\r\nHost: agent\r\nContent-Type: application/sdp\r\nContent-Length: 3\r\n\r\nv=0";
    if (!bind(*c, i)) return;
    c->sock.async_connect(target_, [this, c, i](auto ec) {
      if (ec) return again([this, i] { startHeld(i); });
      net::async_write(c->sock, net::buffer(c->out), [this, c, i](auto ec, size_t) {
        if (ec) return again([this, i] { startHeld(i); });
        drain(c, [this, i] { startHeld(i); });
      });
    });
  }
  void drain(std::shared_ptr<Conn> c, std::function<void()> next) {
    c->sock.async_read_some(net::buffer(c->in), [this, c, next](auto ec, size_t) {
      if (ec) return again(next);
      drain(c, next);
    });
  }
  void startSlow() {
    auto c = std::make_shared<Conn>(ioc_);
    if (!bind(*c, slowTurn_++)) return;
    c->out = "GET /api/info HTTP/1.1\r\nHost: agent\r\nX-Slow: " + std::string(64, 's') + "\r\n\r\n";
    c->sock.async_connect(target_, [this, c](auto ec) {
      if (ec) return again([this] { startSlow(); });
      trickle(c);
    });
  }
  void trickle(std::shared_ptr<Conn> c) {
    net::async_write(c->sock, net::buffer(&c->out[c->sent % c->out.size()], 1), [this, c](auto ec, size_t) {
      if (ec) return again([this] { startSlow(); });
      ++c->sent;
      c->timer.expires_after(1s);
      c->timer.async_wait([this, c](auto) { trickle(c); });
    });
  }

  bool bind(Conn& c, int turn) {
    boost::system::error_code ec;
    c.sock.open(tcp::v4(), ec);
    if (!ec) c.sock.bind(tcp::endpoint(net::ip::make_address(from_[turn % from_.size()]), 0), ec);
    return !ec;
  }

  net::io_context ioc_;
  tcp::endpoint target_;
  std::vector<std::string> from_;
  int slowTurn_ = 0;
  Clock::time_point until_;
};

// GET /api/info with a 2 s limit on each step; the time it took, or nothing when it failed.
std::optional<Clock::duration> askInfo(uint16_t port) {
  const auto start = Clock::now();
  net::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  timeval tv{2, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  net::write(sock, net::buffer(std::string("GET /api/info HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n")), ec);
  std::string got;
  char buf[1024];
  while (!ec && Clock::now() - start < 2s) {
    size_t n = sock.read_some(net::buffer(buf), ec);
    got.append(buf, n);
  }
  if (ec != net::error::eof || got.rfind("HTTP/1.1 200", 0) != 0 || got.find("\"name\":\"victim\"") == std::string::npos)
    return std::nullopt;
  return Clock::now() - start;
}

TEST(AgentUnderLoad, OneAddressCannotLockOutAnotherOrExhaustThreads) {
  if (auto why = testing::NetnsPair::unavailable()) GTEST_SKIP() << *why;
  auto ns = testing::NetnsPair::create({.tag = "vload", .ifA = "lA", .ifB = "lB", .addrA = "10.215.0.1/24",
                                        .addrB = "10.215.0.2/24"});
  ASSERT_TRUE(ns) << ns.error().text;
  const std::string a = (*ns)->a(), b = (*ns)->b();

  testing::TempDir dir;
  const std::string portFile = (dir.path() / "media.port").string();
  auto media = ChildProcess::start({"ip", "netns", "exec", a, VELORAND_FAKE_MEDIA, "-stream", "", "-pulls-ready=false",
                                    "-port-file", portFile},
                                   {.outputFile = (dir.path() / "media.log").string()});
  ASSERT_TRUE(media) << media.error().text;
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(portFile); })) << "media stand-in never listened";
  std::string mediaPort;
  std::ifstream(portFile) >> mediaPort;

  const uint16_t port = 18080;  // a namespace of our own: every port is free
  testing::AgentProcess agent(
      {"-mock", "-name", "victim", "-port", std::to_string(port), "-https-port", "18443", "-ui-path", ""},
      {"VELORAND_MEDIA_API_URL=http://127.0.0.1:" + mediaPort, "VELORAND_MEDIA_WEBRTC_ADDR=127.0.0.1:1"},
      testing::inNetnsWithRouterLimit(a));
  ASSERT_TRUE(agent.running());
  const pid_t pid = agent.pid();
  std::optional<Clock::duration> first;
  testing::runInNetns(a, [&] {
    testing::waitUntil([&] { return (first = askInfo(port)).has_value(); }, 10s);
    for (int i = 0; i < 8; ++i)
      testing::curl({"-X", "POST", "-d", "{\"id\":\"cam" + std::to_string(i) + "\",\"sourceNode\":\"far\"}",
                     "http://127.0.0.1:" + std::to_string(port) + "/api/announce"});
  });
  ASSERT_TRUE(first) << "the agent never answered\n" << agent.log();
  const size_t baseline = testing::threadsOf(pid);

  struct Round {
    const char* name;
    std::vector<std::string> from;
    const char* wantLog;  // what shows the flood reached a bound
  } rounds[] = {
      {"one address", {"10.215.0.2"}, "[API] connection from 10.215.0.2 refused: too many open"},
      {"four addresses", {"10.215.0.2", "10.215.0.3", "10.215.0.4", "10.215.0.5"}, "[API] busy, answered 503"},
  };
  for (const char* extra : {"10.215.0.3/24", "10.215.0.4/24", "10.215.0.5/24"})
    ASSERT_TRUE(testing::NetnsPair::ip({"-n", b, "addr", "add", extra, "dev", "lB"}));
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    // The flood from B, the good client in A (another address: 127.0.0.1), and a watch on the
    // agent's threads, all for the same 12 s.
    const auto until = Clock::now() + 12s;
    auto flood = testing::startInNetns(b, [&](std::stop_token) {
      Flood f(tcp::endpoint(net::ip::make_address("10.215.0.1"), port), round.from, 400, 200, until);
      f.run();
    });
    std::vector<Clock::duration> took;
    int failed = 0;
    auto good = testing::startInNetns(a, [&](std::stop_token) {
      std::this_thread::sleep_for(1s);  // the flood is in full swing
      while (Clock::now() < until) {
        const auto next = Clock::now() + 200ms;
        if (auto t = askInfo(port))
          took.push_back(*t);
        else
          ++failed;
        std::this_thread::sleep_until(next);
      }
    });
    size_t maxThreads = 0;
    while (Clock::now() < until + 1s) {
      maxThreads = std::max(maxThreads, testing::threadsOf(pid));
      std::this_thread::sleep_for(100ms);
    }
    flood.join();
    good.join();

    ASSERT_TRUE(agent.running() && ::kill(pid, 0) == 0) << "the agent died\n" << agent.log();
    const size_t asked = took.size() + static_cast<size_t>(failed);
    std::sort(took.begin(), took.end());
    const auto ms = [](Clock::duration d) {
      return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const long p99 = took.empty() ? -1 : ms(took[std::min(took.size() - 1, took.size() * 99 / 100)]);
    std::printf("[ FIGURES  ] flood from %s: /api/info from another address %zu of %zu answered, p50 %ld ms, "
                "p99 %ld ms; agent threads %zu at rest, at most %zu under the flood\n",
                round.name, took.size(), asked, took.empty() ? -1L : ms(took[took.size() / 2]), p99, baseline,
                maxThreads);
    ASSERT_GT(asked, 40u);
    EXPECT_GE(took.size() * 100, asked * 99) << failed << " of " << asked << " failed";
    EXPECT_LT(p99, 500);
    EXPECT_LT(maxThreads, 100u);
    EXPECT_NE(agent.log().find(round.wantLog), std::string::npos) << "the flood never reached the bound";
    // The workers that served the flood leave once idle; the agent is back where it was.
    EXPECT_TRUE(testing::waitUntil([&] { return testing::threadsOf(pid) <= baseline; }, 30s))
        << baseline << " threads at rest, " << testing::threadsOf(pid) << " after the flood";
  }
  bool answers = false;
  testing::runInNetns(a, [&] { answers = askInfo(port).has_value(); });
  EXPECT_TRUE(answers);
}

}  // namespace
}  // namespace velorand
