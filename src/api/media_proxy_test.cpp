#include "api/media_proxy.h"

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "api/recording_writer_test_util.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The kind comes from "/whep/" anywhere in the path, but prefixes are dropped only at the front.
// So "/whip/whep/x" loses both and leaves "x", while "/whip/a/whep/b" loses only "/whip", keeps
// "a/whep/b" as the stream and still gets kind "whep".
TEST(MediaProxy, TargetRewriting) {
  struct Case {
    const char* path;
    const char* target;
  } cases[] = {
      {"/whip/cam1", "/cam1/whip"},           {"/whep/live/gopro/", "/live/gopro/whep"},
      {"/whip/whep/x", "/x/whep"},            {"/whep/cam1/", "/cam1/whep"},
      {"/whip/a/whep/b", "/a/whep/b/whep"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyTargetFor(c.path).path(), c.target) << c.path;
}

// A stand-in media server that echoes what reached it.
struct Upstream {
  HTTPServer server;
  std::stop_source stop;
  std::jthread thread;
  Upstream()
      : server(
            [](ResponseWriter& w, const IncomingRequest& r) {
              w.header().set("Location", "/cam1/whep/session-1");
              // X-Secret is not in the proxy's fixed list of hop headers; being named here is the
              // only reason it must not reach the client.
              w.header().set("Connection", "X-Secret");
              w.header().set("X-Secret", "hop");
              w.header().set("Content-Type", "application/sdp");
              w.writeHeader(201);
              // The request is sent back as text, so one comparison of the body shows everything
              // that reached the upstream.
              w.write(r.method() + " " + std::string(r.msg.target()) + "\nhost=" + r.header("Host") +
                      "\nxff=" + r.header("X-Forwarded-For") + "\nkeep=" + r.header("Keep-Alive") +
                      "\nbody=" + r.msg.body());
            },
            nullptr) {
    // Port 0 lets the system pick a free port; listening before the thread starts lets tests ask
    // for the port right after construction.
    EXPECT_TRUE(server.listen(0));
    thread = std::jthread([this] { server.run(stop.get_token()); });
  }
  ~Upstream() {
    // run() watches this stop source and not the jthread's own, so without this request the join
    // would wait on a server that was never told to end.
    stop.request_stop();
    thread.join();
  }
};

TEST(MediaProxy, RelaysBothWaysAndDropsHopHeaders) {
  Upstream up;
  MediaProxy proxy("127.0.0.1:" + std::to_string(up.server.port()));
  testing::LogCapture logs;
  IncomingRequest r = makeRequest(http::verb::post, "/whep/cam1/?token=a");
  r.msg.set("X-Forwarded-For", "192.0.2.1");
  r.msg.set("Keep-Alive", "timeout=5");
  r.msg.body() = "v=0 offer";
  RecordingWriter w;
  proxy.serve(w, r);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.headerValue("Location"), "/cam1/whep/session-1");
  EXPECT_EQ(w.headerValue("Content-Type"), "application/sdp");
  EXPECT_EQ(w.headerValue("X-Secret"), "");  // named by Connection: hop-by-hop
  // The client's Host goes through unchanged, since the proxy fills in its own upstream address
  // only when there is none. The slash before the query is gone and the query itself is kept.
  EXPECT_EQ(w.body(), "POST /cam1/whep?token=a\nhost=node.local\nxff=192.0.2.1, 10.0.0.9\nkeep=\nbody=v=0 offer");
  EXPECT_TRUE(logs.contains("[PROXY] POST /cam1/whep -> http://127.0.0.1:" + std::to_string(up.server.port()) +
                            "/cam1/whep?token=a"));
}

TEST(MediaProxy, MediaServerDownIs502WithEmptyBody) {
  MediaProxy proxy("127.0.0.1:1");
  testing::LogCapture logs;
  RecordingWriter w;
  proxy.serve(w, makeRequest(http::verb::post, "/whip/cam1"));
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "");
  // Only the start of the message is checked, because the rest is the system's own error text.
  EXPECT_TRUE(logs.contains("http: proxy error: dial tcp 127.0.0.1:1: connect: "));
}

// Reads until a whole request head has come: the head without its blank line, or nullopt when
// the connection failed first.
std::optional<std::string> readRequestHead(tcp::socket& sock) {
  boost::system::error_code ec;
  std::string got;
  char buf[1024];
  // One read may bring any part of the head, so the search covers everything received so far and
  // finds a blank line split between two reads.
  while (got.find("\r\n\r\n") == std::string::npos) {
    size_t n = sock.read_some(net::buffer(buf), ec);
    if (ec) return std::nullopt;
    got.append(buf, n);
  }
  return got.substr(0, got.find("\r\n\r\n"));
}

// A media server stand-in that answers every connection with fixed bytes, as they are, and keeps
// the head of the request it got.
struct CannedUpstream {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::string answer;
  std::mutex mu;
  std::string requestHead;
  // Declared last, so it is destroyed and joined first, while the members its function uses still
  // exist.
  std::jthread thread;
  explicit CannedUpstream(std::string a) : answer(std::move(a)) {
    thread = std::jthread([this] {
      boost::system::error_code ec;
      tcp::socket sock(ioc);
      acceptor.accept(sock, ec);
      if (ec) return;
      auto got = readRequestHead(sock);
      if (!got) return;
      {
        // Stored before the answer is written, so a test that has seen the answer also finds the
        // head.
        std::lock_guard l(mu);
        requestHead = *got;
      }
      net::write(sock, net::buffer(answer), ec);
      // Ends the answer while still allowing reads. In the short-body case the proxy then sees the
      // end after 3 of the 10 promised bytes.
      sock.shutdown(tcp::socket::shutdown_send, ec);
      char buf[1024];
      while (!ec) sock.read_some(net::buffer(buf), ec);  // until the proxy lets go
    });
  }
  ~CannedUpstream() {
    boost::system::error_code ec;
    acceptor.close(ec);
  }
  std::string upstream() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  std::string head() {
    std::lock_guard l(mu);
    return requestHead;
  }
};

TEST(MediaProxy, FramingOfRequestAndAnswer) {
  struct Case {
    const char* name;
    http::verb method;
    const char* path;
    // Raw bytes, interim answers included. The HEAD case promises 10 bytes that never come, which
    // must not count as a body cut short.
    const char* upstreamAnswer;
    const char* wantRequestLine;
    int wantStatus;
    const char* wantBody;
    bool wantAbandoned;
  } cases[] = {
      {"escaped stream path", http::verb::post, "/whep/a%3Fb%23c", "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nsdp",
       "POST /a%3Fb%23c/whep HTTP/1.1", 201, "sdp", false},
      {"interim answers skipped", http::verb::post, "/whep/cam1",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nsdp",
       "POST /cam1/whep HTTP/1.1", 201, "sdp", false},
      {"HEAD has no body", http::verb::head, "/whep/cam1", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       "HEAD /cam1/whep HTTP/1.1", 200, "", false},
      {"short body abandons the answer", http::verb::get, "/whep/cam1",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "GET /cam1/whep HTTP/1.1", 200, "abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh one for each case, since it accepts a single connection.
    CannedUpstream up(c.upstreamAnswer);
    MediaProxy proxy(up.upstream());
    IncomingRequest r = makeRequest(c.method, c.path);
    r.msg.set(http::field::expect, "100-continue");
    if (c.method == http::verb::post) r.msg.body() = "v=0";
    RecordingWriter w;
    proxy.serve(w, r);
    std::string head = up.head();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.wantRequestLine);
    EXPECT_EQ(head.find("Expect"), std::string::npos) << head;  // answered by our server, never passed on
    EXPECT_EQ(w.status(), c.wantStatus);
    EXPECT_EQ(w.body(), c.wantBody);
    EXPECT_EQ(w.abandoned(), c.wantAbandoned);
  }
}

// A media server stand-in that answers with a body that does not end: chunks as fast as they
// are taken, up to a bound, or (silent) one chunk and then nothing. It notes whether the proxy
// let go of it before the bound.
struct EndlessUpstream {
  static constexpr size_t kBound = 64 << 20;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::atomic<size_t> sent{0};
  std::atomic<bool> letGo{false};
  std::jthread thread;
  explicit EndlessUpstream(bool silent) {
    thread = std::jthread([this, silent] {
      boost::system::error_code ec;
      tcp::socket sock(ioc);
      acceptor.accept(sock, ec);
      if (ec) return;
      int small = 64 << 10;  // little kept in flight: what is written is what the proxy read, nearly
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      if (!readRequestHead(sock)) return;
      // The size line is hexadecimal: 0x4000 is 16384 bytes of data, 16392 with the framing. No
      // zero-size chunk is ever sent, so the body has no proper end.
      const std::string chunk = "4000\r\n" + std::string(0x4000, 'm') + "\r\n";
      net::write(sock, net::buffer(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + chunk), ec);
      if (silent) {
        char buf[1024];
        timeval tv{20, 0};  // bounded: a proxy that never lets go fails the test, not the run
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sock.read_some(net::buffer(buf), ec);
        // An orderly close and a reset both count as letting go; any other outcome leaves this
        // false.
        letGo = ec == net::error::eof || ec == net::error::connection_reset;
        return;
      }
      while (!ec && sent < kBound) {
        net::write(sock, net::buffer(chunk), ec);
        if (!ec) sent += chunk.size();
      }
      // Reaching the bound leaves ec clear, so this is true only when a write failed because the
      // connection was gone.
      letGo = static_cast<bool>(ec);
    });
  }
  ~EndlessUpstream() {
    boost::system::error_code ec;
    acceptor.close(ec);
  }
  std::string upstream() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

// A client that takes the first part of a streamed answer and then goes away.
class ClientGoneWriter final : public ResponseWriter {
 public:
  bool startStreaming() override {
    streaming_ = true;
    return true;
  }
  void abandon() override { abandoned = true; }
  std::atomic<int> chunks{0};
  bool abandoned = false;

 protected:
  // The first chunk is accepted and every later one refused; refused attempts are counted too.
  bool sendChunk(std::string_view) override { return ++chunks == 1; }
};

TEST(MediaProxy, ARelayEndsWhenTheClientIsGoneOrTheAgentStops) {
  {
    SCOPED_TRACE("client gone");
    EndlessUpstream up(false);
    MediaProxy proxy(up.upstream());
    ClientGoneWriter w;
    proxy.serve(w, makeRequest(http::verb::get, "/whep/cam1"));
    EXPECT_TRUE(w.abandoned);
    // letGo is set at the end of the thread's work, so it can be read only after the join.
    up.thread.join();
    EXPECT_TRUE(up.letGo) << "the proxy read the whole " << (EndlessUpstream::kBound >> 20) << " MiB for nobody";
    // Reading all 64 MiB in pieces of at most 16 KiB would take 4096 attempts or more, so 64
    // leaves ample slack and still tells the two apart.
    EXPECT_LT(w.chunks.load(), 64) << "the proxy kept relaying to a client that was gone";
  }
  {
    SCOPED_TRACE("agent stops");
    // Silent after one chunk, so the stop finds the proxy waiting in a read and must cancel it,
    // not just be noticed between reads.
    EndlessUpstream up(true);
    std::stop_source stop;
    MediaProxy proxy(up.upstream(), [&] { return stop.get_token(); });
    RecordingWriter w;
    auto relaying = std::async(std::launch::async, [&] { proxy.serve(w, makeRequest(http::verb::get, "/whep/cam1")); });
    EXPECT_EQ(relaying.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "ended by itself";
    stop.request_stop();
    // Five seconds is far below the proxy's 60-second response timeout, so an end within it is
    // owed to the stop signal.
    EXPECT_EQ(relaying.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the stop signal was not heard";
    relaying.wait();
    EXPECT_TRUE(w.abandoned());
    up.thread.join();
    EXPECT_TRUE(up.letGo) << "the upstream connection was kept after the stop";
  }
}

}  // namespace
}  // namespace velorand
