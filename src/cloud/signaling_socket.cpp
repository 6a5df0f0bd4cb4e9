/*
 * Implements a blocking WebSocket client, plain or over TLS, on top of asynchronous Boost.Beast.
 * Each connection owns an io_context and one thread running it; dial, writeText and close post
 * their work to that thread and sleep on a Completion until its handler reports back. receive
 * works differently: it shares a one-message slot with the I/O thread under a mutex, so it can
 * give up after a timeout without disturbing the read. Stream, timers and resolver are used from
 * the I/O thread, which is why that state needs no lock. Calling a blocking method from that
 * thread would deadlock.
 */
#include "cloud/signaling_socket.h"

#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/gotext.h"
#include "base/tcp_byte_stream.h"
#include "base/threads.h"
#include "base/url.h"

namespace velorand {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// host serves lookup and certificate check, while hostHeader goes unchanged into the upgrade
// request.
struct WSURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string target;      // path and query, at least "/"
};

Result<WSURL> parseWSURL(std::string_view url) {
  WSURL u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("invalid signalling URL " + quote(url));
  std::string scheme(url.substr(0, sep));
  // The cast matters: std::tolower is undefined for negative char values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") u.tls = true;
  else if (scheme != "ws") return fail("bad scheme " + scheme + " (want ws or wss)");
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view t = rest.substr(slash);
    if (auto frag = t.find('#'); frag != std::string_view::npos) t = t.substr(0, frag);
    u.target = t.empty() || t[0] != '/' ? "/" + std::string(t) : std::string(t);
  } else {
    u.target = "/";
  }
  if (authority.find('@') != std::string_view::npos) return fail("user information in signalling URL not supported");
  u.hostHeader = std::string(authority);
  auto split = splitAuthority(authority);
  if (!split) return fail("invalid host in signalling URL");
  const auto [hostPart, portPart] = *split;
  if (hostPart.empty()) return fail("missing host in signalling URL");
  if (!allDigits(portPart)) return fail("invalid port in signalling URL");
  u.host = std::string(hostPart);
  u.port = portPart.empty() ? (u.tls ? "443" : "80") : std::string(portPart);
  return u;
}

bool isAddressLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// One completion that a caller thread waits for.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;

  // Called on the I/O thread. done is set under the lock, so a waiter cannot miss the wake-up
  // between testing it and going to sleep.
  void finish(std::optional<Error> e) {
    std::lock_guard l(mu);
    err = std::move(e);
    done = true;
    cv.notify_all();
  }
  Result<> wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
    if (err) return fail(*err);
    return {};
  }
};

class BeastSignalingSocket final : public SignalingSocket {
  using TLSStream = beast::ssl_stream<beast::tcp_stream>;

 public:
  // tlsCtx == nullptr: plain WebSocket.
  BeastSignalingSocket(std::unique_ptr<ssl::context> tlsCtx, SignalingDialOptions opts)
      : opts_(std::move(opts)), tlsCtx_(std::move(tlsCtx)), ws_(makeNext()), dialTimer_(ioc_), writeTimer_(ioc_),
        closeTimer_(ioc_), resolver_(ioc_), work_(net::make_work_guard(ioc_)) {}

  // Starts the socket's own reactor thread; one per connection, so a failure is the dial's.
  Result<> start() {
    // The work guard keeps run() from returning while nothing has been posted yet.
    auto t = Thread::start("signaling-io", [this](std::stop_token) { ioc_.run(); });
    if (!t) return fail(t.error());
    io_ = std::move(*t);
    return {};
  }

  ~BeastSignalingSocket() override {
    if (!io_.joinable()) return;
    // Closing the socket fails every pending operation, so run() drains and returns.
    net::post(ioc_, [this] {
      closed_ = true;
      hardClose();
    });
    // Without releasing the guard, run() would never return and the join would hang.
    work_.reset();
    io_.join();
  }

  // Blocks through lookup, connect, TLS and upgrade. The wait has no timeout of its own;
  // dialTimer_ bounds it from the other thread.
  Result<> dial(const WSURL& u) {
    auto done = std::make_shared<Completion>();
    net::post(ioc_, [this, u, done] { startDial(u, done); });
    return done->wait();
  }

  // Starts a read only if the slot is empty, no error is stored and none is running, since Beast
  // allows one read at a time. After a timeout the read carries on, and a later call collects its
  // message. An error stays stored, so later calls return it again. The flag in SocketError is
  // true just for the elapsed wait.
  std::expected<std::string, SocketError> receive(Duration timeout) override {
    std::unique_lock l(mu_);
    if (!readMsg_ && !readErr_ && !readInFlight_) {
      readInFlight_ = true;
      net::post(ioc_, [this] { startRead(); });
    }
    cv_.wait_for(l, timeout, [&] { return readMsg_.has_value() || readErr_.has_value(); });
    if (readMsg_) {
      std::string m = std::move(*readMsg_);
      readMsg_.reset();
      return m;
    }
    if (readErr_) return std::unexpected(SocketError{*readErr_, false});
    return std::unexpected(SocketError{Error("read: i/o timeout"), true});
  }

  Result<> writeText(std::string_view text) override {
    auto done = std::make_shared<Completion>();
    // Copied into shared ownership because the asynchronous write refers to the bytes until its
    // handler has run.
    auto data = std::make_shared<std::string>(text);
    net::post(ioc_, [this, data, done] { startWrite(data, done); });
    return done->wait();
  }

  Result<> close() override {
    auto done = std::make_shared<Completion>();
    net::post(ioc_, [this, done] { startClose(done); });
    return done->wait();
  }

 private:
  // Runs during construction of ws_, so ioc_ and tlsCtx_ must stay declared before it.
  TCPByteStream makeNext() {
    if (tlsCtx_) return TCPByteStream(std::in_place_type<TLSStream>, beast::tcp_stream(ioc_), *tlsCtx_);
    return TCPByteStream(std::in_place_type<beast::tcp_stream>, ioc_);
  }

  beast::tcp_stream& tcpStream() { return ws_.next_layer().tcp(); }

  // Errors are ignored so that this can run again on a socket already closed. Pending operations
  // then complete with an error, which also wakes a receive() waiting on a read.
  void hardClose() {
    error_code ignored;
    resolver_.cancel();
    dialTimer_.cancel();
    writeTimer_.cancel();
    closeTimer_.cancel();
    tcpStream().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpStream().socket().close(ignored);
  }

  // All of the following run on the I/O thread.

  void startDial(const WSURL& u, std::shared_ptr<Completion> done) {
    // Tells a timeout from other failures: the timer closes the socket, the running step then
    // fails as cancelled, and finish reports "i/o timeout" for that step instead. Shared because
    // the handlers outlive this function.
    auto timedOut = std::make_shared<bool>(false);
    dialTimer_.expires_after(opts_.dialTimeout);
    dialTimer_.async_wait([this, timedOut](error_code ec) {
      if (ec) return;
      *timedOut = true;
      resolver_.cancel();
      error_code ignored;
      tcpStream().socket().close(ignored);
    });
    auto finish = [this, done, timedOut](std::string_view step, error_code ec) {
      dialTimer_.cancel();
      if (!ec) return done->finish(std::nullopt);
      if (*timedOut) return done->finish(Error(fmt::format("{}: i/o timeout", step)));
      done->finish(Error(fmt::format("{}: {}", step, ec.message())));
    };
    // The handlers capture u by value, since the reference is gone once the posted task returns.
    resolver_.async_resolve(u.host, u.port, [this, u, finish](error_code ec, tcp::resolver::results_type eps) {
      if (ec) return finish(fmt::format("lookup {}", u.host), ec);
      net::async_connect(tcpStream().socket(), eps, [this, u, finish](error_code ec, const tcp::endpoint&) {
        if (ec) return finish(fmt::format("connect {}:{}", u.host, u.port), ec);
        // A pull is answered by a few small messages in a row (track map, offer, candidates):
        // with Nagle's algorithm each after the first would wait for the service's delayed ACK.
        error_code ignored;
        tcpStream().socket().set_option(tcp::no_delay(true), ignored);
        if (auto* tls = ws_.next_layer().get<TLSStream>()) {
          // The TLS server name extension does not permit IP addresses, so it is sent for host
          // names only. The certificate is checked against the host in both cases.
          if (!isAddressLiteral(u.host)) SSL_set_tlsext_host_name(tls->native_handle(), u.host.c_str());
          tls->set_verify_callback(ssl::host_name_verification(u.host));
          tls->async_handshake(ssl::stream_base::client, [this, u, finish](error_code ec) {
            if (ec) return finish("tls handshake", ec);
            upgrade(u, finish);
          });
        } else {
          upgrade(u, finish);
        }
      });
    });
  }

  template <class Finish>
  void upgrade(const WSURL& u, Finish finish) {
    websocket::stream_base::timeout t{};
    // Beast's own timeouts are switched off: dialTimer_ already covers this handshake and
    // closeTimer_ the closing one, and an idle connection should stay open.
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // A longer incoming message makes the read fail, and receive() then returns that error.
    ws_.read_message_max(opts_.maxMessageBytes);
    ws_.set_option(websocket::stream_base::decorator([origin = opts_.origin](websocket::request_type& req) {
      req.set(beast::http::field::origin, origin);
      req.set(beast::http::field::user_agent, "velorand");
    }));
    ws_.async_handshake(u.hostHeader, u.target, [finish](error_code ec) { finish("websocket handshake", ec); });
  }

  void startRead() {
    ws_.async_read(readBuf_, [this](error_code ec, size_t) {
      std::lock_guard l(mu_);
      readInFlight_ = false;
      if (ec) {
        readErr_ = Error("read: " + ec.message());
      } else {
        readMsg_ = beast::buffers_to_string(readBuf_.data());
        // The buffer is reused, so without this the next message would be appended to the old one.
        readBuf_.consume(readBuf_.size());
      }
      cv_.notify_all();
    });
  }

  // Writes are not queued here and Beast allows one at a time, so a caller must let one writeText
  // return before starting the next. A timeout closes the socket, since a partly sent frame cannot
  // be taken back.
  void startWrite(std::shared_ptr<std::string> data, std::shared_ptr<Completion> done) {
    if (closed_) return done->finish(Error("write: use of closed network connection"));
    writing_ = true;
    auto timedOut = std::make_shared<bool>(false);
    writeTimer_.expires_after(opts_.writeTimeout);
    writeTimer_.async_wait([this, timedOut](error_code ec) {
      if (ec) return;
      *timedOut = true;
      hardClose();
    });
    ws_.text(true);
    ws_.async_write(net::buffer(*data), [this, data, done, timedOut](error_code ec, size_t) {
      writing_ = false;
      writeTimer_.cancel();
      if (!ec) return done->finish(std::nullopt);
      done->finish(Error(*timedOut ? std::string("write: i/o timeout") : "write: " + ec.message()));
      if (pendingClose_) finishClose();
    });
  }

  void startClose(std::shared_ptr<Completion> done) {
    // A repeated close succeeds at once, without waiting for the first to finish.
    if (closed_) return done->finish(std::nullopt);
    closed_ = true;
    closeDone_ = std::move(done);
    if (writing_) {
      // A close frame may not overlap a write; drop the socket instead.
      pendingClose_ = true;
      hardClose();
      return;
    }
    // A peer that does not answer the close frame delays closing by about one second; the socket
    // is then dropped, which ends async_close and runs its handler.
    closeTimer_.expires_after(std::chrono::seconds(1));
    closeTimer_.async_wait([this](error_code ec) {
      if (!ec) hardClose();
    });
    ws_.async_close(websocket::close_code::normal, [this](error_code) {
      hardClose();
      finishClose();
    });
  }

  void finishClose() {
    pendingClose_ = false;
    // Emptying the pointer first means the waiting caller is completed once, however often this
    // runs.
    if (closeDone_) std::exchange(closeDone_, nullptr)->finish(std::nullopt);
  }

  SignalingDialOptions opts_;
  net::io_context ioc_;
  std::unique_ptr<ssl::context> tlsCtx_;
  // Without permessage-deflate, which the signalling service's small JSON messages do not need:
  // its compressor would be code on every router for nothing.
  websocket::stream<TCPByteStream, false> ws_;
  net::steady_timer dialTimer_, writeTimer_, closeTimer_;
  tcp::resolver resolver_;
  net::executor_work_guard<net::io_context::executor_type> work_;

  // I/O thread only.
  beast::flat_buffer readBuf_;
  bool closed_ = false, writing_ = false, pendingClose_ = false;
  std::shared_ptr<Completion> closeDone_;

  // Shared between the I/O thread and the reader.
  std::mutex mu_;
  std::condition_variable cv_;
  bool readInFlight_ = false;
  std::optional<std::string> readMsg_;
  std::optional<Error> readErr_;

  Thread io_;  // last: started once everything above exists
};

}  // namespace

// Returns a socket only after the WebSocket upgrade has succeeded. On failure the last reference
// goes away here, and the destructor closes the socket and joins its thread.
Result<std::shared_ptr<SignalingSocket>> SignalingSocket::dial(const std::string& url,
                                                               const SignalingDialOptions& opts) {
  auto u = parseWSURL(url);
  if (!u) return fail(u.error());
  if (!u->tls) {
    auto s = std::make_shared<BeastSignalingSocket>(nullptr, opts);
    if (auto r = s->start(); !r) return fail(r.error());
    if (auto r = s->dial(*u); !r) return fail(r.error());
    return s;
  }
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  // Never below TLS 1.2, whatever the TLS library's own policy would allow on the router.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return fail("tls: system trust store: " + ec.message());
  // The extra file adds to the system's trusted certificates; it does not replace them.
  if (!opts.extraCAFile.empty()) {
    ctx->load_verify_file(opts.extraCAFile, ec);
    if (ec) return fail("tls: load CA file " + opts.extraCAFile + ": " + ec.message());
  }
  // OpenSSL copies this mode and the minimum version into a TLS stream when it is created, so both
  // must be set before the socket is constructed below.
  ctx->set_verify_mode(ssl::verify_peer);
  auto s = std::make_shared<BeastSignalingSocket>(std::move(ctx), opts);
  if (auto r = s->start(); !r) return fail(r.error());
  if (auto r = s->dial(*u); !r) return fail(r.error());
  return s;
}

}  // namespace velorand
