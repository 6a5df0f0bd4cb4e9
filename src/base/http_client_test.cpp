/*
 * Runs HTTPClient against a real TCP server on the loopback interface whose answers are written
 * byte by byte, and checks parseHTTPURL with a table. ScriptedServer accepts on its own thread,
 * one connection at a time: it reads the request, stores it for lastRequest, lets the test's
 * script answer, and then closes the connection. Scripts that wait must watch the stop token,
 * because the server's destructor joins that thread.
 */
#include "base/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// A loopback TCP server whose answer to each connection a test scripts at the byte level, so
// malformed, silent and oversized answers can be produced.
class ScriptedServer {
 public:
  // Given the raw request (headers and body as received), writes whatever it wants to fd.
  using Script = std::function<void(int fd, const std::string& request, std::stop_token st)>;

  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back. The socket is
  // listening before the constructor returns, so a test can connect at once even if the thread has
  // not reached accept yet.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_.get(), 8);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string lastRequest() const {
    std::lock_guard l(mu_);
    return last_;
  }
  int connections() const { return connections_; }

 private:
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_.get(), POLLIN, 0};
      // The short poll timeout lets the loop look at the stop token about every 20 ms; a blocking
      // accept would hang the join on destruction.
      if (::poll(&p, 1, 20) <= 0) continue;
      Fd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      // Counted before the request is read, so a test can tell that a client has connected even if
      // nothing is ever answered.
      ++connections_;
      std::string req = readRequest(conn.get(), st);
      {
        std::lock_guard l(mu_);
        // Stored before the script answers, so a client that has its response is sure to find its
        // own request in lastRequest.
        last_ = req;
      }
      script_(conn.get(), req, st);
    }
  }

  // Reads until the head and the announced body have arrived. want stays npos until the blank line
  // is found and then holds the full length: for a 7-byte body, the end of the head plus 4 plus 7.
  // If the peer closes early or a stop is requested, it returns what it has.
  static std::string readRequest(int fd, std::stop_token st) {
    std::string req;
    char buf[4096];
    size_t want = std::string::npos;
    while (!st.stop_requested()) {
      if (auto end = req.find("\r\n\r\n"); end != std::string::npos && want == std::string::npos) {
        want = end + 4;
        auto cl = req.find("Content-Length: ");
        // The field must lie before the blank line, so the same words inside a body are not taken
        // for a header. 16 is the length of "Content-Length: ".
        if (cl != std::string::npos && cl < end) want += std::stoul(req.substr(cl + 16));
      }
      if (want != std::string::npos && req.size() >= want) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    return req;
  }

  Script script_;
  Fd listen_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::string last_;
  std::atomic<int> connections_{0};
  // Declared last, so it is destroyed first: the jthread requests the stop and joins while the
  // socket, mutex and script still exist.
  std::jthread thread_;
};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Otherwise SIGPIPE
    // could end the test program when a client stops reading early.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Keeps the connection open without answering until the server is being destroyed.
void silent(int, const std::string&, std::stop_token st) {
  while (!st.stop_requested()) std::this_thread::sleep_for(5ms);
}

// Binds to a port chosen by the kernel without listening on it, which gives a number where a
// connect should be refused.
int closedPort() {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);  // closed again when s goes: nothing listens there
}

TEST(HTTPClient, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
  ScriptedServer srv([](int fd, const std::string&, std::stop_token) {
    writeAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 5\r\nX-Thing: yes\r\n\r\nnope!");
  });
  HTTPClient c(HTTPClientOptions{.timeout = 5s});

  auto post = c.post(srv.url("/v3/config/paths/add/cam1"), "application/json", R"({"a":1})");
  ASSERT_TRUE(post) << post.error().text;
  EXPECT_EQ(post->status, 400);
  EXPECT_EQ(post->body, "nope!");
  EXPECT_EQ(post->header("x-thing"), "yes");
  std::string req = srv.lastRequest();
  // rfind with position 0 can match only at the start, so a result of 0 means that the request
  // begins with this text.
  EXPECT_EQ(req.rfind("POST /v3/config/paths/add/cam1 HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("Content-Length: 7\r\n"), std::string::npos) << req;
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"a\":1}")) << req;

  ASSERT_TRUE(c.remove(srv.url("/v3/config/paths/delete/cam1")));
  req = srv.lastRequest();
  EXPECT_EQ(req.rfind("DELETE /v3/config/paths/delete/cam1 HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_TRUE(req.ends_with("\r\n\r\n")) << "a DELETE carries no body: " << req;

  ASSERT_TRUE(c.get(srv.url("/x?y=1")));
  // Host is the first field the client sets, so it follows the request line directly. This also
  // shows that a non-default port is part of it.
  EXPECT_EQ(srv.lastRequest().rfind("GET /x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()), 0), 0u);
}

TEST(HTTPClient, DecodesChunkedBodies) {
  ScriptedServer srv([](int fd, const std::string&, std::stop_token) {
    // Two chunks of 5 and 6 bytes; the size lines must not show up in the body.
    writeAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  });
  auto r = HTTPClient().get(srv.url("/"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "hello world");
}

TEST(HTTPClient, TransportFailuresReadLikeTheLogsExpect) {
  int port = closedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v3/paths/list";
  auto refused = HTTPClient(HTTPClientOptions{.timeout = 5s}).get(url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  ScriptedServer garbage([](int fd, const std::string&, std::stop_token) { writeAll(fd, "garbage\r\n\r\n"); });
  auto bad = HTTPClient().get(garbage.url("/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Get \"" + garbage.url("/") +
                                  "\": net/http: HTTP/1.x transport connection broken: malformed HTTP response "
                                  "\"garbage\"");

  // The script returns without writing, so the connection closes after the request was read in
  // full. The client therefore sees an orderly end of stream and not a reset.
  ScriptedServer hangup([](int, const std::string&, std::stop_token) {});
  auto eof = HTTPClient().remove(hangup.url("/p"));
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().text, "Delete \"" + hangup.url("/p") + "\": EOF");

  // Refused while the URL is parsed, so no server is needed at this address.
  auto scheme = HTTPClient().get("https://127.0.0.1/");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text, "Get \"https://127.0.0.1/\": unsupported protocol scheme \"https\"");
}

TEST(HTTPClient, WholeRequestLimitCoversASilentServer) {
  ScriptedServer srv(silent);
  // Connecting and writing succeed here; the limit expires while the client waits for the header,
  // which selects the "awaiting headers" wording.
  auto r = HTTPClient(HTTPClientOptions{.timeout = 200ms}).post(srv.url("/a"), "text/plain", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Post \"" + srv.url("/a") + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST(HTTPClient, WholeRequestLimitCoversABodyThatNeverEnds) {
  ScriptedServer srv([](int fd, const std::string&, std::stop_token st) {
    // Announces 100 bytes and sends 3, so the header is complete and the limit expires during the
    // body, which has its own wording.
    writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    silent(fd, "", st);
  });
  auto r = HTTPClient(HTTPClientOptions{.timeout = 200ms}).get(srv.url("/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Client.Timeout or context cancellation while reading body"), std::string::npos)
      << r.error().text;
}

TEST(HTTPClient, StopTokenAbandonsTheRequest) {
  ScriptedServer srv(silent);
  std::stop_source stop;
  // Stops only after the server has accepted, so the request is interrupted under way and not
  // refused by the early check in send. No timeout is set, so the stop alone has to end the wait.
  std::jthread stopper([&] {
    ASSERT_TRUE(testing::waitUntil([&] { return srv.connections() > 0; })) << "the request never connected";
    stop.request_stop();
  });
  auto r = HTTPClient().get(srv.url("/"), stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Get \"" + srv.url("/") + "\": context canceled");
}

TEST(HTTPClient, BodyBeyondTheCapIsCutNotFailed) {
  ScriptedServer srv([](int fd, const std::string&, std::stop_token) {
    writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    // The client hangs up after its first 1000 bytes of body, so this write may fail midway;
    // writeAll then just returns.
    writeAll(fd, std::string(100000, 'x'));
  });
  auto r = HTTPClient(HTTPClientOptions{.timeout = 5s, .maxBody = 1000}).get(srv.url("/"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->bodyTruncated);
  EXPECT_EQ(r->body, std::string(1000, 'x'));
}

TEST(HTTPClient, ParsesURLs) {
  struct Case {
    std::string url;
    std::string host, port, target, error;
  };
  // An entry with an error text must fail with exactly that text, and its other fields are
  // ignored. The bracketed entry expects the host without brackets, and the last one checks that a
  // line break cannot smuggle a header line into the request.
  const Case cases[] = {
      {"http://127.0.0.1:9997/v3/paths/list", "127.0.0.1", "9997", "/v3/paths/list", ""},
      {"http://cam.local", "cam.local", "80", "/", ""},
      {"HTTP://10.5.5.9?x=1", "10.5.5.9", "80", "/?x=1", ""},
      {"http://[::1]:8889/cam/whep", "::1", "8889", "/cam/whep", ""},
      {"ftp://x/", "", "", "", "unsupported protocol scheme \"ftp\""},
      {"http://:80/", "", "", "", "no Host in request URL"},
      {"http://h:99999/", "", "", "", "invalid port \"99999\" after host"},
      {"http://h:8a/", "", "", "", "invalid port \"8a\" after host"},
      {"http://h/a\r\nX-Evil: 1", "", "", "", "net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = parseHTTPURL(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(u) << c.url;
      EXPECT_EQ(u.error().text, c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(u) << c.url << ": " << u.error().text;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

}  // namespace
}  // namespace velorand
