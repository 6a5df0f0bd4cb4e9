#include "api/http_server.h"

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

struct RunningServer {
  HttpServer server;
  std::stop_source stop;
  std::jthread thread;
  RunningServer(HttpHandler h, HttpServerOptions opts = {}) : server(std::move(h), nullptr, opts) {
    auto r = server.Listen(0);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    thread = std::jthread([this] { server.Serve(stop.get_token()); });
  }
  ~RunningServer() {
    stop.request_stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }
};

std::string curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "--max-time", "10"});
  RunResult partial;
  auto r = runProcess(args, {.timeout = 15s}, &partial);
  return r ? r->output : partial.output;
}

TEST(HttpServer, BadRequestsGetAnAnswerNotACrash) {
  RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); });
  net::io_context ioc;
  for (std::string raw : {std::string("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("BLAH\r\n\r\n"),
                          std::string("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n")}) {
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.server.port()));
    net::write(sock, net::buffer(raw));
    std::string got;
    char buf[512];
    boost::system::error_code ec;
    while (!ec) {
      size_t n = sock.read_some(net::buffer(buf), ec);
      got.append(buf, n);
    }
    EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 4", 0) == 0) << raw << " -> " << got;
  }
  EXPECT_EQ(curl({s.url("/")}), "ok");
}

size_t entriesIn(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(HttpServer, OversizedBodiesAndControlCharactersAreRefused) {
  RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); });
  testing::TempDir dir;
  auto big = dir.write("big.json", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + big.string(), s.url("/api/announce")}),
            "413");
  EXPECT_EQ(curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", s.url("/app/%00/../x")}), "400");
  EXPECT_EQ(curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", s.url("/a%0Ab")}), "400");
  EXPECT_EQ(curl({s.url("/fine")}), "ok");
}

TEST(HttpServer, BurstOfGoodAndBadClientsLeavesNoThreadOrDescriptorBehind) {
  RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); });
  ASSERT_EQ(curl({s.url("/warm")}), "ok");
  net::io_context ioc;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), s.server.port());
  {
    tcp::socket first(ioc);  // brings up the client side's own reactor descriptors before counting
  }
  const size_t fds = entriesIn("/proc/self/fd"), threads = entriesIn("/proc/self/task");
  for (int i = 0; i < 60; ++i) {
    tcp::socket sock(ioc);
    sock.connect(ep);
    switch (i % 3) {
      case 0: net::write(sock, net::buffer(std::string("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"))); break;
      case 1: net::write(sock, net::buffer(std::string("\x16\x03\x01 garbage that is not HTTP\r\n\r\n"))); break;
      case 2: net::write(sock, net::buffer(std::string("POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort"))); break;
    }
    // Every client goes away without waiting for an answer, some mid-request.
  }
  EXPECT_EQ(curl({s.url("/after")}), "ok");
  // Up to 8 finished request threads linger for the next requests; nothing beyond that stays.
  EXPECT_TRUE(testing::waitUntil([&] {
    return entriesIn("/proc/self/fd") <= fds && entriesIn("/proc/self/task") <= threads + 8;
  })) << "fds " << fds << " -> " << entriesIn("/proc/self/fd") << ", threads " << threads << " -> "
      << entriesIn("/proc/self/task");
}

TEST(HttpServer, ServesRequestsWithKeepAliveAndBodies) {
  RunningServer s([](ResponseWriter& w, const IncomingRequest& r) {
    w.header().set("X-Path", r.path);
    w.write(r.method() + " " + r.path + " " + r.rawQuery + " " + r.msg.body());
  });
  EXPECT_EQ(curl({"-X", "POST", "-d", "hello", s.url("/a%20b?x=1")}), "POST /a b x=1 hello");
  // Two requests on one connection.
  std::string both = curl({s.url("/one"), s.url("/two")});
  EXPECT_EQ(both, "GET /one  GET /two  ");
  EXPECT_NE(curl({"-i", s.url("/h")}).find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
}

TEST(HttpServer, SlowHandlerDoesNotHoldUpOthers) {
  std::latch release(1);
  std::atomic<bool> slowDone{false};
  RunningServer s([&](ResponseWriter& w, const IncomingRequest& r) {
    if (r.path == "/slow") {
      release.wait();
      slowDone = true;
    }
    w.write("ok");
  });
  std::jthread slow([&] { curl({s.url("/slow")}); });
  EXPECT_EQ(curl({s.url("/fast")}), "ok");
  EXPECT_FALSE(slowDone.load());
  release.count_down();
}

TEST(HttpServer, IdleClientsAreDroppedAndConnectionsBounded) {
  HttpServerOptions opts;
  opts.maxConnections = 2;
  opts.requestReadTimeout = 300ms;
  RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); }, opts);
  net::io_context ioc;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), s.server.port());
  tcp::socket a(ioc), b(ioc), c(ioc);
  a.connect(ep);
  b.connect(ep);
  net::write(a, net::buffer(std::string("GET / HTTP/1.1\r\nHo")));  // a header that never completes
  // A third connection is over the bound: the server closes it without an answer.
  c.connect(ep);
  char buf[64];
  boost::system::error_code ec;
  c.read_some(net::buffer(buf), ec);
  EXPECT_EQ(ec, net::error::eof);
  // The incomplete and the silent connection are both given up after the read deadline.
  a.read_some(net::buffer(buf), ec);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  b.read_some(net::buffer(buf), ec);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  // With room again, a well-behaved client is served.
  EXPECT_TRUE(testing::waitUntil([&] { return curl({s.url("/")}) == "ok"; })) << "server did not recover its connection slots";
}

}  // namespace
}  // namespace velorand
