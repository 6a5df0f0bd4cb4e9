#include "api/http_server.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <latch>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/certificate.h"
#include "base/subprocess.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

struct RunningServer {
  HTTPServer server;
  std::stop_source stop;
  std::jthread thread;
  RunningServer(HTTPHandler h, HTTPServerOptions opts = {}, BlockingTest mayBlock = nullptr,
                std::shared_ptr<net::ssl::context> tls = nullptr)
      : server(std::move(h), std::move(tls), opts, std::move(mayBlock)) {
    auto r = server.listen(0);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    thread = std::jthread([this] { server.run(stop.get_token()); });
  }
  ~RunningServer() {
    stop.request_stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }
};

// Requests for "/hold" wait until release counts down, each counted in holding; every answer is "ok".
struct HoldingServer {
  std::atomic<int> holding{0};
  std::latch release{1};
  RunningServer running;
  HoldingServer(HTTPServerOptions opts, BlockingTest mayBlock)
      : running(
            [this](ResponseWriter& w, const IncomingRequest& r) {
              if (r.path == "/hold") {
                ++holding;
                release.wait();
              }
              w.write("ok");
            },
            opts, std::move(mayBlock)) {}
};

// Returns what curl prints, which is the body unless the arguments say otherwise. When the run
// itself fails, the result is the output gathered in partial, so a test sees a wrong text instead
// of an exception.
std::string curl(std::vector<std::string> args) {
  // curl's own limit of 10 s is shorter than the 15 s given to runProcess, so a hanging request
  // normally ends with curl's exit and not with the process being cut off.
  args.insert(args.begin(), {"curl", "-s", "--max-time", "10"});
  RunResult partial;
  auto r = runProcess(args, {.timeout = 15s}, &partial);
  return r ? r->output : partial.output;
}

TEST(HTTPServer, BadRequestsGetAnAnswerNotACrash) {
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

// Names of the threads alive now, for the failure message of the leak test, where a bare count
// would not tell which thread stayed.
std::string threadNames() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out += name + " ";
  }
  return out;
}

// Listing /proc/self/fd counts the descriptor the iterator itself holds open. Both sides of a
// comparison contain it, so it cancels out as long as both counts come from here.
size_t entriesIn(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(HTTPServer, OversizedBodiesAndControlCharactersAreRefused) {
  RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); });
  testing::TempDir dir;
  auto big = dir.write("big.json", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + big.string(), s.url("/api/announce")}),
            "413");
  EXPECT_EQ(curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", s.url("/app/%00/../x")}), "400");
  EXPECT_EQ(curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", s.url("/a%0Ab")}), "400");
  EXPECT_EQ(curl({s.url("/fine")}), "ok");
}

TEST(HTTPServer, BurstOfGoodAndBadClientsLeavesNoThreadOrDescriptorBehind) {
  // Requests answered on the reactor start no thread at all; requests that may block start at
  // most the workers' cap, which linger for the next ones.
  struct Case {
    bool blocking;
    size_t extraThreads;
  } cases[] = {{false, 0}, {true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocking ? "blocking" : "inline");
    HTTPServerOptions opts;
    opts.maxBlockingRequests = 4;
    RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); }, opts,
                    [&](const IncomingRequest&) { return c.blocking; });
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
    EXPECT_TRUE(testing::waitUntil([&] { return curl({s.url("/after")}) == "ok"; }));
    EXPECT_TRUE(testing::waitUntil([&] {
      return entriesIn("/proc/self/fd") <= fds && entriesIn("/proc/self/task") <= threads + c.extraThreads;
    })) << "fds " << fds << " -> " << entriesIn("/proc/self/fd") << ", threads " << threads << " -> "
        << entriesIn("/proc/self/task") << ": " << threadNames();
  }
}

TEST(HTTPServer, ServesRequestsWithKeepAliveAndBodies) {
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

TEST(HTTPServer, SlowHandlerDoesNotHoldUpOthers) {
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

TEST(HTTPServer, IdleClientsAreDroppedAndConnectionsBounded) {
  HTTPServerOptions opts;
  opts.maxConnections = 2;
  opts.headerTimeout = 300ms;
  opts.idleTimeout = 300ms;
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

// A plain client socket from a chosen loopback address, with blocking reads that give up.
struct RawClient {
  net::io_context ioc;
  tcp::socket sock{ioc};
  // receiveBuffer: the socket's receive buffer in bytes (0: the system's), set before connecting
  // so that the window stays that small.
  RawClient(uint16_t port, const char* from = "127.0.0.1", int receiveBuffer = 0) {
    // Opened by hand, because the buffer size and the source address have to be set between open
    // and connect.
    sock.open(tcp::v4());
    if (receiveBuffer > 0)
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sock.bind(tcp::endpoint(net::ip::make_address(from), 0));
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // Applies to plain recv() calls on this handle, which is how AnswerReader::more() notices a
    // server that has gone quiet.
    timeval tv{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Write errors are dropped on purpose: the server may have closed already, and the tests judge
  // by what they read afterwards.
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    net::write(sock, net::buffer(bytes), ec);
  }
  // Reads until text appears, the server closes, or five seconds pass without a byte.
  std::string readUntil(const std::string& text, bool* closed = nullptr) {
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    // The search covers all bytes so far, since the text may be split between two reads. An empty
    // text would be found at once, so it is singled out to mean "read until the connection ends".
    while (got.find(text) == std::string::npos || text.empty()) {
      size_t n = sock.read_some(net::buffer(buf), ec);
      got.append(buf, n);
      if (ec) break;
    }
    // Stays false when the text was found, even if the server closes right afterwards.
    if (closed) *closed = ec == net::error::eof || ec == net::error::connection_reset;
    return got;
  }
  bool closedByServer() {
    bool closed = false;
    readUntil("", &closed);
    return closed;
  }
};

TEST(HTTPServer, ConnectionsAreBoundedPerAddressAndInTotalWithoutThreads) {
  HTTPServerOptions opts;
  opts.maxConnectionsPerAddress = 2;
  opts.maxConnections = 3;
  RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); }, opts,
                  [](const IncomingRequest&) { return false; });
  const uint16_t port = s.server.port();
  const size_t threads = entriesIn("/proc/self/task");
  RawClient a(port), b(port);
  RawClient overAddress(port);
  EXPECT_TRUE(overAddress.closedByServer()) << "a third connection from one address was kept";
  RawClient other(port, "127.0.0.2");
  other.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(other.readUntil("ok").find("200 OK"), std::string::npos) << "another address was locked out";
  RawClient overTotal(port, "127.0.0.3");
  EXPECT_TRUE(overTotal.closedByServer()) << "a connection beyond the total was kept";
  // Connections waiting for their next request hold no thread.
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
  a.sock.close();
  EXPECT_TRUE(testing::waitUntil([&] {
    RawClient again(port, "127.0.0.3");
    again.send("GET /y HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    return again.readUntil("ok").find("200 OK") != std::string::npos;
  })) << "a freed slot was not given to a new client";
}

TEST(HTTPServer, SlowHeadersAndIdleConnectionsMeetTheirDeadlines) {
  HTTPServerOptions opts;
  opts.headerTimeout = 300ms;
  opts.idleTimeout = 300ms;
  RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); }, opts,
                  [](const IncomingRequest&) { return false; });
  // A header trickling in a byte every 20 ms would take seconds; the deadline ends it first.
  RawClient slow(s.server.port());
  const std::string header = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  size_t sent = 0;
  boost::system::error_code ec;
  for (; sent < header.size() && !ec; ++sent) {
    net::write(slow.sock, net::buffer(&header[sent], 1), ec);
    std::this_thread::sleep_for(20ms);  // the client's own pace, not a wait on the server
  }
  EXPECT_LT(sent, header.size()) << "the whole slow header was accepted";
  EXPECT_TRUE(slow.closedByServer());

  // A kept-alive connection is served, then closed once it idles, by the server.
  RawClient idle(s.server.port());
  idle.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(idle.readUntil("ok").find("200 OK"), std::string::npos);
  EXPECT_TRUE(idle.closedByServer());
}

TEST(HTTPServer, BusyWorkersAnswer503WhileOtherRequestsAreServed) {
  HTTPServerOptions opts;
  opts.maxBlockingRequests = 2;
  HoldingServer hold(opts, [](const IncomingRequest& r) { return r.path == "/hold"; });
  RunningServer& s = hold.running;
  std::jthread h1([&] { curl({s.url("/hold")}); }), h2([&] { curl({s.url("/hold")}); });
  ASSERT_TRUE(testing::waitUntil([&] { return hold.holding.load() == 2; }));
  std::string busy = curl({"-i", s.url("/hold")});
  EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
  EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
  EXPECT_EQ(curl({s.url("/info")}), "ok");
  hold.release.count_down();
  h1.join();
  h2.join();
  EXPECT_EQ(curl({s.url("/hold")}), "ok");
}

TEST(HTTPServer, OneClientGetsItsShareOfTheWorkersAndTheOthersTheRest) {
  HTTPServerOptions opts;
  opts.maxBlockingRequests = 6;
  opts.maxBlockingRequestsPerClient = 2;
  HoldingServer hold(opts, [](const IncomingRequest&) { return true; });
  RunningServer& s = hold.running;
  const uint16_t port = s.server.port();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    held.back()->send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(testing::waitUntil([&] { return hold.holding.load() == 2; }));
  RawClient third(port);
  third.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string refused = third.readUntil("\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  // Another client has workers left, and gets one at once.
  RawClient other(port, "127.0.0.2");
  other.send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(other.readUntil("ok").find("200 OK"), std::string::npos);
  hold.release.count_down();
  for (auto& c : held) EXPECT_NE(c->readUntil("ok").find("200 OK"), std::string::npos);
  // Their shares come back with their answers.
  EXPECT_TRUE(testing::waitUntil([&] {
    RawClient again(port);
    again.send("GET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    return again.readUntil("ok").find("200 OK") != std::string::npos;
  }));
}

TEST(HTTPServer, ExpectContinueIsAnsweredHereAndNotPassedOn) {
  RunningServer s([](ResponseWriter& w, const IncomingRequest& r) {
    w.write("expect=" + r.header("Expect") + " body=" + r.msg.body());
  });
  RawClient c(s.server.port());
  c.send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  EXPECT_NE(c.readUntil("body=hello").find("expect= body=hello"), std::string::npos);
}

TEST(HTTPServer, BodyLimitIsKnownFromTheHeaderAndALargerBodyIsNeverRead) {
  HTTPServerOptions opts;
  opts.bodyLimit = [](const IncomingRequest& r) -> size_t { return r.path == "/json" ? 100 : 0; };
  opts.bodies = std::make_shared<ByteBudget>(1 << 20, 1 << 20);
  RunningServer s([](ResponseWriter& w, const IncomingRequest& r) { w.write("len=" + std::to_string(r.msg.body().size())); },
                  opts);
  const std::string head = "POST /json HTTP/1.1\r\nHost: h\r\n";
  const std::string body100(100, 'b');
  auto chunk = [](size_t n) { return fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'c')); };
  struct Case {
    const char* name;
    std::string request;  // everything the client sends
    const char* status;
    const char* body;  // of the answer
  } cases[] = {
      {"at the limit", head + "Content-Length: 100\r\n\r\n" + body100, "200 OK", "len=100"},
      {"declared past the limit, nothing sent", head + "Content-Length: 101\r\n\r\n", "413",
       "Request body too large (limit 100 bytes)\n"},
      {"declared huge", head + "Content-Length: 1073741824\r\n\r\n", "413",
       "Request body too large (limit 100 bytes)\n"},
      {"a route that reads no body", "POST /none HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\n", "413",
       "Request body too large (limit 0 bytes)\n"},
      {"no body at all", head + "\r\n", "200 OK", "len=0"},
      {"chunked to the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(60) + chunk(40) + "0\r\n\r\n",
       "200 OK", "len=100"},
      {"chunked past the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(60) + chunk(41) + "0\r\n\r\n",
       "413", "Request body too large (limit 100 bytes)\n"},
      {"chunked past the limit, the rest never sent", head + "Transfer-Encoding: chunked\r\n\r\n" + "65\r\n",
       "413", "Request body too large (limit 100 bytes)\n"},
      // Refused before the client is asked to send it.
      {"continue not asked of a body too large", head + "Content-Length: 101\r\nExpect: 100-continue\r\n\r\n",
       "413", "Request body too large (limit 100 bytes)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.server.port());
    client.send(c.request);
    bool closed = false;
    // Refusals close the connection at once (what is left of the request cannot be told from a
    // next one); accepted requests keep it, and the answer ends with the body.
    const std::string got = std::string(c.status) == "200 OK" ? client.readUntil(c.body) : client.readUntil("", &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::string(c.status), 0), 0u) << got;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    if (std::string(c.status) != "200 OK") {
      EXPECT_TRUE(closed) << "the server waited for a body it refused";
    }
  }
  EXPECT_TRUE(testing::waitUntil([&] { return opts.bodies->held() == 0; })) << opts.bodies->held() << " bytes still held";
}

TEST(HTTPServer, BodiesInFlightAreHeldAsTheyArriveAndCappedPerClientAndInTotal) {
  constexpr size_t kLimit = 16 << 10;
  const HTTPHandler echoLength = [](ResponseWriter& w, const IncomingRequest& r) {
    w.write("len=" + std::to_string(r.msg.body().size()));
  };
  const std::string full = fmt::format("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", kLimit);
  const std::string small = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
  HTTPServerOptions opts;
  opts.bodyLimit = [](const IncomingRequest&) { return kLimit; };
  // What one body of the limit holds once all but its last byte came: the limit, and what the
  // C++ library rounds a string's capacity up to (libstdc++ nothing, libc++ a few bytes).
  const size_t one = [&] {
    HTTPServerOptions probeOpts = opts;
    probeOpts.bodies = std::make_shared<ByteBudget>(4 * kLimit, 4 * kLimit);
    RunningServer probe(echoLength, probeOpts);
    RawClient c(probe.server.port());
    c.send(full + std::string(kLimit - 1, 'x'));
    EXPECT_TRUE(testing::waitUntil([&] { return probeOpts.bodies->held() >= kLimit - 1; }));
    return probeOpts.bodies->held();
  }();
  ASSERT_GE(one, kLimit);
  ASSERT_LT(one, kLimit + 256);
  opts.bodies = std::make_shared<ByteBudget>(3 * one, 2 * one);
  auto& bodies = *opts.bodies;
  RunningServer s(echoLength, opts);
  const uint16_t port = s.server.port();

  // A body that has sent little holds little, whatever it declared.
  RawClient a1(port);
  a1.send(full + std::string(100, 'x'));
  ASSERT_TRUE(testing::waitUntil([&] { return bodies.heldBy("127.0.0.1") > 0; }));
  EXPECT_LT(bodies.heldBy("127.0.0.1"), kLimit / 4) << "the declared length was reserved";
  // All but its last byte: it is held whole, and so is a second one; the client's share is used up.
  a1.send(std::string(kLimit - 101, 'x'));
  RawClient a2(port);
  a2.send(full + std::string(kLimit - 1, 'x'));
  ASSERT_TRUE(testing::waitUntil([&] { return bodies.heldBy("127.0.0.1") == 2 * one; }))
      << bodies.heldBy("127.0.0.1");
  struct Refused {
    const char* from;
    const char* why;
  } refused[] = {{"127.0.0.1", "the client's share is held"}, {"127.0.0.3", "the total is held"}};
  RawClient b1(port, "127.0.0.2");
  b1.send(full + std::string(kLimit - 1, 'x'));
  ASSERT_TRUE(testing::waitUntil([&] { return bodies.held() == 3 * one; })) << bodies.held();
  for (const auto& r : refused) {
    SCOPED_TRACE(r.why);
    RawClient c(port, r.from);
    c.send(small + std::string(10, 'y'));
    bool closed = false;
    const std::string got = c.readUntil("", &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
    EXPECT_NE(got.find("Retry-After: 1\r\n"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
  // Requests without a body need none of it.
  RawClient reader(port, "127.0.0.3");
  reader.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(reader.readUntil("len=0").find("200 OK"), std::string::npos);

  // A body handled and answered gives its share back.
  a1.send("x");
  EXPECT_NE(a1.readUntil(fmt::format("len={}", kLimit)).find("200 OK"), std::string::npos);
  ASSERT_TRUE(testing::waitUntil([&] { return bodies.heldBy("127.0.0.1") == one; })) << bodies.heldBy("127.0.0.1");
  a1.send(small + std::string(10, 'y'));
  EXPECT_NE(a1.readUntil("len=10").find("200 OK"), std::string::npos);
  // Bodies abandoned half-way go with their connections.
  a2.sock.close();
  b1.sock.close();
  EXPECT_TRUE(testing::waitUntil([&] { return bodies.held() == 0; })) << bodies.held() << " bytes still held";
}

// A header past what every client sends is charged as it grows, to the budget the bodies use:
// one client's many large headers in the making get 503 past its share, while a small header
// from it needs none and is served.
TEST(HTTPServer, LargeHeadersInTheMakingAreChargedToTheClientsShare) {
  HTTPServerOptions opts;
  opts.maxHeaderBytes = 16 << 10;
  opts.bodies = std::make_shared<ByteBudget>(64 << 10, 24 << 10);
  auto& budget = *opts.bodies;
  RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); }, opts,
                  [](const IncomingRequest&) { return false; });
  const uint16_t port = s.server.port();
  const std::string partial = "GET /x HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(12 << 10, 'p');
  RawClient a(port), b(port);
  a.send(partial);
  ASSERT_TRUE(testing::waitUntil([&] { return budget.heldBy("127.0.0.1") >= (8 << 10); })) << budget.heldBy("127.0.0.1");
  b.send(partial);
  RawClient c(port);
  c.send(partial);
  bool closed = false;
  const std::string got = c.readUntil("", &closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
  EXPECT_TRUE(closed);
  EXPECT_LE(budget.heldBy("127.0.0.1"), size_t{24} << 10);
  RawClient small(port);
  small.send("GET /y HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(small.readUntil("ok").find("200 OK"), std::string::npos) << "a small header needed a share";
  // Whole, a large header is served and gives its charge back.
  a.send("\r\n\r\n");
  EXPECT_NE(a.readUntil("ok").find("200 OK"), std::string::npos);
  b.sock.close();
  EXPECT_TRUE(testing::waitUntil([&] { return budget.held() == 0; })) << budget.held() << " bytes still held";
}

TEST(HTTPServer, StreamedAnswersKeepTheirFraming) {
  struct Case {
    const char* name;
    std::string request;
    std::function<void(ResponseWriter&)> handler;
    std::vector<std::string> want;     // in the answer
    std::vector<std::string> notWant;  // not in the answer
    bool closes;                       // the server ends the connection after it
  } cases[] = {
      {"HEAD without a length", "HEAD /s HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) {
         w.startStreaming();
         w.write("body");
       },
       {"HTTP/1.1 200 OK"}, {"chunked", "body"}, false},
      {"204 is never chunked", "GET /s HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) {
         w.writeHeader(204);
         w.startStreaming();
       },
       {"HTTP/1.1 204 No Content"}, {"chunked", "Content-Length"}, false},
      {"HTTP/1.0 without a length ends with the connection", "GET /s HTTP/1.0\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) {
         w.startStreaming();
         w.write("part");
       },
       {"HTTP/1.0 200 OK", "part"}, {"chunked"}, true},
      {"abandoned answer closes", "GET /s HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) {
         w.header().set(http::field::content_length, "10");
         w.startStreaming();
         w.write("abc");
         w.abandon();
       },
       {"Content-Length: 10", "abc"}, {"chunked"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer s([&](ResponseWriter& w, const IncomingRequest&) { c.handler(w); });
    RawClient client(s.server.port());
    client.send(c.request);
    bool closed = false;
    std::string got = client.readUntil("\r\n\r\n");
    if (got.find("Content-Length: 10") != std::string::npos || c.closes) got += client.readUntil("", &closed);
    for (const auto& w : c.want) EXPECT_NE(got.find(w), std::string::npos) << w << " in " << got;
    for (const auto& w : c.notWant) EXPECT_EQ(got.find(w), std::string::npos) << w << " in " << got;
    if (!c.closes) {
      // The connection is still good for another request.
      client.send("HEAD /again HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_NE(client.readUntil("\r\n\r\n").find("HTTP/1.1 "), std::string::npos);
    }
    EXPECT_EQ(closed, c.closes);
  }
}

// Text in which every line names its own offset, so that a byte lost, doubled or moved shows.
std::string numbered(size_t n) {
  std::string s;
  s.reserve(n + 16);
  char line[32];
  // Lines are 10 bytes long: numbered(12) appends "000000000" and "000000010" with their newlines,
  // 20 bytes, and the resize below cuts that to 12. The 16 spare bytes reserved cover the
  // overshoot.
  while (s.size() < n) {
    std::snprintf(line, sizeof line, "%09zu\n", s.size());
    s += line;
  }
  s.resize(n);
  return s;
}

// Answers /own/N with numbered(N), written by the handler as its own body.
void answerNumbered(ResponseWriter& w, const IncomingRequest& r) {
  w.header().set(http::field::content_type, "text/plain");
  // "/own/3000" gives 3000. The body is written for a HEAD request too, so leaving it out of the
  // answer is up to the server.
  w.write(numbered(std::stoul(r.path.substr(std::string_view("/own/").size()))));
}

std::string requestFor(const char* method, const std::string& path, bool close = false) {
  return std::string(method) + " " + path + " HTTP/1.1\r\nHost: h\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

// One connection's answers as a client reads them, a little at a time: a header, then exactly
// the bytes its Content-Length announces.
struct AnswerReader {
  RawClient& client;
  size_t chunk;
  // Received but not handed out yet. One recv() may bring the end of one answer together with the
  // start of the next, so the rest has to survive between calls.
  std::string pending;
  bool closed = false;  // the server ended the connection

  // Straight from the socket, so that its five-second receive timeout applies.
  bool more() {
    char buf[65536];
    const ssize_t n = ::recv(client.sock.native_handle(), buf, std::min(chunk, sizeof buf), 0);
    if (n > 0) pending.append(buf, static_cast<size_t>(n));
    // After a timeout more() returns false as well but closed stays false, so a silent server can
    // be told from one that hung up.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) closed = true;
    return n > 0;
  }
  // Up to and including the blank line; empty when the connection ends (or five seconds pass
  // without a byte) first.
  std::string header() {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return "";
    std::string h = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    return h;
  }
  // n bytes, or those that came before the connection ended.
  std::string body(size_t n) {
    while (pending.size() < n && more()) {
    }
    std::string b = pending.substr(0, n);
    pending.erase(0, b.size());
    return b;
  }
};

size_t contentLength(const std::string& header) {
  // The leading line break ties the match to the start of a header line. A header without the
  // field gives npos, which equals no size used here.
  const std::string name = "\r\nContent-Length: ";
  const size_t at = header.find(name);
  return at == std::string::npos ? std::string::npos : std::stoul(header.substr(at + name.size()));
}

// Where two texts first differ, for failure messages that do not print megabytes.
std::string firstDifference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "got " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) + ", first difference at " +
         std::to_string(i);
}

TEST(HTTPServer, BufferedAnswersArriveWholeAndInOrderHoweverTheClientReads) {
  struct Request {
    const char* method;
    size_t size;
    bool close;
  };
  struct Case {
    const char* name;
    int clientBuffer;  // the client's receive buffer, 0: the system's
    size_t readChunk;
    std::vector<Request> requests;  // sent together, before any answer is read
  } cases[] = {
      {"small answers", 0, 65536, {{"GET", 10, false}, {"HEAD", 10, false}, {"GET", 3000, false}, {"GET", 1, true}}},
      // More than the socket buffers hold: the rest of each answer waits for the client.
      {"answers larger than the socket buffers, read slowly",
       8192,
       1000,
       {{"GET", 8 << 20, false}, {"HEAD", 8 << 20, false}, {"GET", (8 << 20) + 7, false}, {"GET", 5, true}}},
  };
  RunningServer s(answerNumbered, {}, [](const IncomingRequest&) { return false; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.server.port(), "127.0.0.1", c.clientBuffer);
    std::string pipelined;
    for (const auto& q : c.requests) pipelined += requestFor(q.method, "/own/" + std::to_string(q.size), q.close);
    client.send(pipelined);
    AnswerReader reader{client, c.readChunk};
    for (const auto& q : c.requests) {
      SCOPED_TRACE(std::string(q.method) + " " + std::to_string(q.size));
      const std::string header = reader.header();
      ASSERT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
      EXPECT_EQ(contentLength(header), q.size) << header;
      if (std::string_view(q.method) == "HEAD") continue;
      const std::string body = reader.body(q.size), want = numbered(q.size);
      ASSERT_TRUE(body == want) << firstDifference(body, want);
    }
    // Nothing more after the answer that closes the connection.
    EXPECT_FALSE(reader.more());
    EXPECT_TRUE(reader.closed);
    EXPECT_EQ(reader.pending.size(), 0u);
  }
}

TEST(HTTPServer, KeptBodyReplacedWhileItIsSentGoesOutAsItWas) {
  std::mutex mu;
  auto kept = std::make_shared<const std::string>(numbered(8 << 20));
  RunningServer s(
      [&](ResponseWriter& w, const IncomingRequest&) {
        std::shared_ptr<const std::string> body;
        {
          std::lock_guard l(mu);
          body = kept;
        }
        writeJSON(w, std::move(body));
      },
      {}, [](const IncomingRequest&) { return false; });
  RawClient client(s.server.port(), "127.0.0.1", 8192);
  client.send(requestFor("GET", "/kept") + requestFor("GET", "/kept", true));
  AnswerReader reader{client, 4096};
  const std::string first = reader.header();
  ASSERT_EQ(contentLength(first), size_t{8 << 20}) << first;
  // The answer is on its way, most of it still waiting for the client: the kept body changes and
  // the server's reference is the old body's last.
  const std::string old = *kept, replacement(old.size(), '#');
  {
    std::lock_guard l(mu);
    kept = std::make_shared<const std::string>(replacement);
  }
  const std::string firstBody = reader.body(old.size());
  EXPECT_TRUE(firstBody == old) << firstDifference(firstBody, old);
  const std::string second = reader.header();
  ASSERT_EQ(contentLength(second), replacement.size()) << second;
  const std::string secondBody = reader.body(replacement.size());
  EXPECT_TRUE(secondBody == replacement) << firstDifference(secondBody, replacement);
}

TEST(HTTPServer, AClientThatStopsReadingIsCutOffAtTheWriteDeadline) {
  HTTPServerOptions opts;
  opts.writeTimeout = 300ms;
  RunningServer s(answerNumbered, opts, [](const IncomingRequest&) { return false; });
  RawClient client(s.server.port(), "127.0.0.1", 8192);
  const size_t size = 8 << 20;
  client.send(requestFor("GET", "/own/" + std::to_string(size)));
  AnswerReader reader{client, 1000};
  ASSERT_EQ(contentLength(reader.header()), size);
  // The client reads no more; the server gives up the connection (and its descriptor).
  const size_t open = entriesIn("/proc/self/fd");
  EXPECT_TRUE(testing::waitUntil([&] { return entriesIn("/proc/self/fd") < open; }))
      << "the server kept writing to a client that stopped reading";
  const std::string body = reader.body(size);
  EXPECT_LT(body.size(), size);
  EXPECT_TRUE(reader.closed);
  EXPECT_TRUE(body == numbered(size).substr(0, body.size())) << "what did arrive is not the answer's start";
}

TEST(HTTPServer, TLSConnectionsSendWholeAnswersThroughTheirTLSLayer) {
  auto pair = generateSelfSignedCert();
  ASSERT_TRUE(pair) << pair.error().text;
  auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  tls->use_certificate_chain(net::buffer(pair->certPem));
  tls->use_private_key(net::buffer(pair->keyPem), net::ssl::context::pem);
  RunningServer s(answerNumbered, {}, [](const IncomingRequest&) { return false; }, tls);
  const std::string base = "https://127.0.0.1:" + std::to_string(s.server.port());
  for (size_t size : {size_t{12}, size_t{600000}}) {
    SCOPED_TRACE(size);
    const std::string got = curl({"-k", base + "/own/" + std::to_string(size)}), want = numbered(size);
    EXPECT_TRUE(got == want) << firstDifference(got, want);
  }
}

// Faults no client can cause on purpose, injected here: the TLS library failing to make a
// session (SSL_new is wrapped at link time), and memory running out while an answer is put
// together (the next allocations of a thread throw).
std::atomic<int> sslNewFailures{0};
thread_local int allocationFailures = 0;

std::shared_ptr<net::ssl::context> tlsContext() {
  auto pair = generateSelfSignedCert();
  EXPECT_TRUE(pair) << pair.error().text;
  auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  tls->use_certificate_chain(net::buffer(pair->certPem));
  tls->use_private_key(net::buffer(pair->keyPem), net::ssl::context::pem);
  return tls;
}

TEST(HTTPServer, TLSBelowVersionOnePointTwoIsRefusedWhateverTheLibraryAllows) {
  // The library's security level at 0, as a build or configuration that still allows TLS 1.0
  // and 1.1 has it, and the client's too: only the server's own floor can refuse them then.
  auto tls = tlsContext();
  SSL_CTX_set_security_level(tls->native_handle(), 0);
  RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); }, {},
                  [](const IncomingRequest&) { return false; }, tls);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(tls->native_handle()), TLS1_2_VERSION);
  const std::string addr = "127.0.0.1:" + std::to_string(s.server.port());
  struct Case {
    const char* version;
    bool accepted;
    const char* shown;  // what the client prints
  } cases[] = {
      {"-tls1", false, "alert protocol version"},
      {"-tls1_1", false, "alert protocol version"},
      {"-tls1_2", true, "Protocol version: TLSv1.2"},
      {"-tls1_3", true, "Protocol version: TLSv1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    RunResult partial;
    auto r = runProcess({"openssl", "s_client", "-brief", "-connect", addr, c.version, "-cipher", "DEFAULT@SECLEVEL=0"},
                        {.capture = RunOptions::Capture::Combined, .timeout = 15s}, &partial);
    const std::string out = r ? r->output : partial.output;
    EXPECT_EQ(r.has_value(), c.accepted) << out;
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
  }
  EXPECT_EQ(curl({"-k", "--tlsv1.2", "https://" + addr + "/"}), "ok") << "no HTTPS answer after the refusals";
}

// TLS sessions are capped on their own, per address and in total, below the connections: a
// refused one is closed at once, its connection slot given back, and a later one gets in.
TEST(HTTPServer, TLSSessionsHaveTheirOwnSmallerCap) {
  HTTPServerOptions opts;
  opts.maxTLSConnections = 3;
  opts.maxTLSConnectionsPerAddress = 2;
  opts.budget = std::make_shared<ConnectionBudget>(16, 16);
  auto& budget = *opts.budget;
  RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); }, opts,
                  [](const IncomingRequest&) { return false; }, tlsContext());
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(s.server.port()));
    ASSERT_TRUE(testing::waitUntil([&] { return budget.open() == held.size(); }));
  }
  RawClient third(s.server.port());
  EXPECT_TRUE(third.closedByServer()) << "a third TLS session from one address was kept";
  EXPECT_TRUE(testing::waitUntil([&] { return budget.open() == 2; })) << "the refused one kept its connection slot";
  held.push_back(std::make_unique<RawClient>(s.server.port(), "127.0.0.2"));
  ASSERT_TRUE(testing::waitUntil([&] { return budget.open() == 3; })) << "another address did not get in";
  RawClient fourth(s.server.port(), "127.0.0.3");
  EXPECT_TRUE(fourth.closedByServer()) << "a TLS session past the total was kept";
  held.erase(held.begin());
  EXPECT_TRUE(testing::waitUntil([&] { return budget.open() == 2; }));
  EXPECT_EQ(curl({"-k", "https://127.0.0.1:" + std::to_string(s.server.port()) + "/"}), "ok")
      << "a session's slot was not given back when it went";
}

#if !defined(VELORAND_NO_LINK_WRAP)
TEST(HTTPServer, ASessionTheTLSLibraryCannotMakeGivesItsSlotBackAndTheListenerGoesOn) {
  HTTPServerOptions opts;
  opts.budget = std::make_shared<ConnectionBudget>(8, 2);
  auto& budget = *opts.budget;
  RunningServer s([](ResponseWriter& w, const IncomingRequest&) { w.write("ok"); }, opts,
                  [](const IncomingRequest&) { return false; }, tlsContext());
  sslNewFailures = 3;  // more than one address may hold: the slots must come back
  for (int i = 0; i < 3; ++i) {
    RawClient c(s.server.port());
    EXPECT_TRUE(c.closedByServer()) << "connection " << i << " without a TLS session was kept";
  }
  EXPECT_TRUE(testing::waitUntil([&] { return budget.open() == 0; })) << budget.open() << " slots still taken";
  EXPECT_EQ(curl({"-k", "https://127.0.0.1:" + std::to_string(s.server.port()) + "/"}), "ok")
      << "the listener did not go on";
}
#endif

// The destructor of a server waits for the requests it handed to its workers; one whose count
// was lost would keep it waiting for ever.
void expectGoneWithin(std::unique_ptr<RunningServer>& s, std::chrono::seconds limit) {
  auto gone = std::async(std::launch::async, [&] { s.reset(); });
  if (gone.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "the server did not stop within %llds: a request's count was never given back\n",
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
}

TEST(HTTPServer, AnAnswerThatCannotBePutTogetherEndsItsRequestAndNothingElse) {
  for (bool onWorker : {true, false}) {
    SCOPED_TRACE(onWorker ? "on a worker" : "on the reactor");
    auto s = std::make_unique<RunningServer>(
        [](ResponseWriter& w, const IncomingRequest& r) {
          w.write("ok");
          if (r.path == "/oom") allocationFailures = 1;  // the first allocation after the handler
        },
        HTTPServerOptions{}, [onWorker](const IncomingRequest&) { return onWorker; });
    RawClient c(s->server.port());
    c.send("GET /oom HTTP/1.1\r\nHost: h\r\n\r\n");
    bool closed = false;
    const std::string got = c.readUntil("", &closed);
    EXPECT_TRUE(closed) << "the connection was left open";
    EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
    EXPECT_EQ(curl({s->url("/fine")}), "ok");
    expectGoneWithin(s, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace velorand

#if !defined(VELORAND_NO_LINK_WRAP)
// Link-time wrap of the TLS library's session constructor (see the api_test target), and the
// global allocation functions, both failing only when a test above asks for it.
extern "C" SSL* __real_SSL_new(SSL_CTX* ctx);  // NOLINT(readability-identifier-naming)
extern "C" SSL* __wrap_SSL_new(SSL_CTX* ctx) {  // NOLINT(readability-identifier-naming)
  for (int n = velorand::sslNewFailures.load(); n > 0;)
    if (velorand::sslNewFailures.compare_exchange_weak(n, n - 1)) {
      ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);  // as the library does when it fails
      return nullptr;
    }
  return __real_SSL_new(ctx);
}
#endif

void* operator new(std::size_t n) {
  if (velorand::allocationFailures > 0) {
    --velorand::allocationFailures;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// GCC sees the free of what the operator new above returned, not that it comes from malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too (std::stable_sort's buffer comes from them): left to the library, their
// memory would come from its allocator and go back through the free above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
