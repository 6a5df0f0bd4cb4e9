#include "api/http_server.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "api/client_address.h"
#include "api/url_path.h"
#include "base/log.h"
#include "base/rare_log.h"
#include "base/tcp_byte_stream.h"

namespace velorand {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// The Date header of this second: formatted once a second per thread, not once a response.
std::string httpDate() {
  thread_local time_t last = -1;
  thread_local std::string text;
  const time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tmv{};
    gmtime_r(&now, &tmv);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
    text = buf;
    last = now;
  }
  return text;
}

// A buffered answer as it goes to the socket: the header, then an own or a shared body.
struct AnswerBytes {
  std::string head;
  std::string body;
  std::shared_ptr<const std::string> shared;
  std::string_view bodyBytes() const { return shared ? std::string_view(*shared) : std::string_view(body); }
};

}  // namespace

bool ConnectionBudget::acquire(const std::string& addr) {
  std::lock_guard l(mu_);
  if (open_ >= total_) return false;
  size_t& n = byAddress_[addr];
  if (n >= perAddress_) return false;
  ++n;
  ++open_;
  return true;
}

void ConnectionBudget::release(const std::string& addr) {
  std::lock_guard l(mu_);
  auto it = byAddress_.find(addr);
  if (it == byAddress_.end()) return;
  if (--it->second == 0) byAddress_.erase(it);
  --open_;
}

size_t ConnectionBudget::open() const {
  std::lock_guard l(mu_);
  return open_;
}

namespace {

// Logs what through gate: at once the first time, then at most once a minute with a count.
void logRarely(RareLog& gate, const std::string& what) {
  if (size_t n = gate.note()) logf("[API] {} ({} time(s) since the last report)", what, n);
}

// A body's buffer starts at the first step and at most doubles with each read that fills it,
// by no more than the largest step: a body that trickles in is held (and charged) as it
// arrives, never as it was declared.
constexpr size_t kBodyFirstStep = 1024;
constexpr size_t kBodyStep = 16 << 10;
// What an idle connection's read buffer starts at, and the most it keeps between requests.
constexpr size_t kIdleReadBytes = 1024;
// Room in the read buffer beyond the header limit, for the start of a body read with it.
constexpr size_t kReadSlack = 1024;
// What a request header may hold of the read buffer without a charge: every browser's and
// client's header fits, so only a header grown past it (at most the header limit) is charged
// to the client's byte budget, shared with the bodies.
constexpr size_t kFreeHeaderBytes = 4096;

bool isAcceptOverload(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec.value() == ENFILE;
}

bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t start = target.find("//") + 2;
    size_t slash = target.find('/', start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || (target[0] != '/' && target != "*")) return false;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  auto decoded = percentDecodePath(rawPath);
  if (!decoded) return false;
  // Control characters (a NUL above all) have no place in a path and would cut file names short.
  for (unsigned char c : *decoded)
    if (c < 0x20 || c == 0x7f) return false;
  path = std::move(*decoded);
  return true;
}

// Answers that never carry a body, whatever the handler wrote.
bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

struct HTTPServer::Impl {
  HTTPHandler handler;
  BlockingTest mayBlock;
  std::shared_ptr<net::ssl::context> tls;
  HTTPServerOptions opts;
  // Declared before the io_context: sessions still queued in it use them when it goes.
  std::shared_ptr<ConnectionBudget> budget;
  std::unique_ptr<ConnectionBudget> tlsSessions;  // what a TLS listener's sessions hold
  std::shared_ptr<WorkerPool> workers;
  std::stop_source stopping;  // the server is going: workers stop waiting for their writes
  std::mutex inflightMu;
  std::condition_variable inflightCv;
  size_t inflight = 0;  // requests handed to the workers and not yet handed back
  std::shared_ptr<ByteBudget> bodies;
  std::shared_ptr<ConnectionBudget> workerShares;
  RareLog busyLog, refusedLog, acceptLog, bodiesLog, failedLog;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer acceptRetry{ioc};

  void accept();
  struct Session;
  class Writer;
};

struct HTTPServer::Impl::Session : std::enable_shared_from_this<Session> {
  using TLSStream = beast::ssl_stream<beast::tcp_stream>;
  Impl& server;
  TCPByteStream stream;
  const std::string client;  // budget key
  beast::flat_buffer buffer;  // bounded: a header cannot grow it past the header limit
  std::optional<http::request_parser<http::buffer_body>> parser;
  // The request being read: known from its header on; its body is read into body.
  std::shared_ptr<IncomingRequest> req;
  std::string body;
  ByteBudget::Charge charge;  // what body holds, by its capacity
  ByteBudget::Charge headerCharge;  // what a large header in the making holds of the buffer
  size_t bodyLimit = 0;
  std::string remote;
  // The socket timer's own deadline (asio times it on steady_clock), armed for the reads of one header.
  std::chrono::steady_clock::time_point headerDeadline;
  const bool plain;  // no TLS layer: answers can go to the socket as they are

  template <class... Args>
  Session(Impl& s, std::string clientKey, Args&&... args)
      : server(s),
        stream(std::forward<Args>(args)...),
        client(std::move(clientKey)),
        buffer(s.opts.maxHeaderBytes + kReadSlack),
        plain(stream.get<beast::tcp_stream>() != nullptr) {}
  ~Session() {
    if (!plain) server.tlsSessions->release(client);
    server.budget->release(client);
  }

  beast::tcp_stream& tcpLayer() { return stream.tcp(); }
  tcp::socket& socket() { return tcpLayer().socket(); }
  std::shared_ptr<Session> self() { return this->shared_from_this(); }

  void start() {
    beast::error_code ec;
    auto ep = socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    headerDeadline = std::chrono::steady_clock::now() + server.opts.headerTimeout;
    if (auto* tls = stream.get<TLSStream>()) {
      tcpLayer().expires_at(headerDeadline);
      tls->async_handshake(net::ssl::stream_base::server, [self = self()](beast::error_code e) {
        if (!e) self->readHeader();
      });
    } else {
      readHeader();
    }
  }

  // Between requests: an idle connection costs a socket and a little memory, no thread, and
  // goes after the idle timeout. The next request's header deadline starts with its first byte.
  void waitNext() {
    if (buffer.size() > 0) {
      headerDeadline = std::chrono::steady_clock::now() + server.opts.headerTimeout;
      return readHeader();
    }
    // Whatever a large header made the buffer grow to is not kept while the client idles.
    if (buffer.capacity() > kIdleReadBytes) buffer.shrink_to_fit();
    tcpLayer().expires_after(server.opts.idleTimeout);
    stream.async_read_some(buffer.prepare(kIdleReadBytes), [self = self()](beast::error_code ec, size_t n) {
      if (ec) return;  // closed, reset or idle too long: the session just goes
      self->buffer.commit(n);
      self->headerDeadline = std::chrono::steady_clock::now() + self->server.opts.headerTimeout;
      self->readHeader();
    });
  }

  void readHeader() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(server.opts.maxHeaderBytes));
    // The declared length is judged once the path is known, against its route's limit.
    parser->body_limit(boost::none);
    tcpLayer().expires_at(headerDeadline);
    awaitWholeHeader();
  }

  // Reads until the buffer holds the whole header (or as much as the limit lets in), the
  // buffer's growth past the free part charged as it happens; the parser then reads it from
  // the buffer. A client's many large headers in the making thus cost at most its share.
  void awaitWholeHeader() {
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    const size_t most = server.opts.maxHeaderBytes + kReadSlack;
    if (held.find("\r\n\r\n") != std::string_view::npos || buffer.size() >= most) return parseHeader();
    const size_t room = std::min(most - buffer.size(), std::max(kIdleReadBytes, buffer.size()));
    const size_t grown = buffer.size() + room;
    if (grown > kFreeHeaderBytes) {
      if (headerCharge.bytes() == 0) headerCharge = server.bodies->open(client);
      if (!headerCharge.resize(grown - kFreeHeaderBytes)) {
        headerCharge.release();
        return refuseBodiesFull();
      }
    }
    stream.async_read_some(buffer.prepare(room), [self = self()](beast::error_code ec, size_t n) {
      self->buffer.commit(n);
      if (ec) {
        // Closed, reset or out of time before the header was whole: the connection just goes.
        self->headerCharge.release();
        return self->onReadError(ec);
      }
      self->awaitWholeHeader();
    });
  }

  void parseHeader() {
    http::async_read_header(stream, buffer, *parser, [self = self()](beast::error_code ec, size_t) {
      self->headerCharge.release();
      self->onHeader(ec);
    });
  }

  void onHeader(beast::error_code ec);
  void startBody();
  void readBody();
  void onBody(beast::error_code ec, size_t start, size_t room);
  void onReadError(beast::error_code ec);
  // The whole request, header and body, out of the parser and into req.
  void takeRequest(std::string wholeBody);
  void onRequest();
  void handle(const std::shared_ptr<IncomingRequest>& req, bool onWorker);

  // Runs fn on the reactor: at once when already there, else queued to it.
  template <class Fn>
  void onReactor(Fn&& fn) {
    net::dispatch(server.ioc, std::forward<Fn>(fn));
  }

  // Writes the whole message, then reads the next request or closes.
  template <class Msg>
  void sendAndContinue(std::shared_ptr<Msg> msg, bool keepAlive, std::optional<Duration> timeout = std::nullopt) {
    tcpLayer().expires_after(timeout ? *timeout : server.opts.writeTimeout);
    http::async_write(stream, *msg, [self = self(), msg, keepAlive](beast::error_code ec, size_t) {
      if (ec || !keepAlive) return self->close();
      self->waitNext();
    });
  }

  void sendRawAndContinue(std::shared_ptr<std::string> bytes, bool keepAlive) {
    if (bytes->empty()) {
      if (!keepAlive) return close();
      return waitNext();
    }
    tcpLayer().expires_after(server.opts.writeTimeout);
    net::async_write(stream, net::buffer(*bytes), [self = self(), bytes, keepAlive](beast::error_code ec, size_t) {
      if (ec || !keepAlive) return self->close();
      self->waitNext();
    });
  }

  void sendPartsAndContinue(std::shared_ptr<AnswerBytes> parts, bool keepAlive) {
    const std::string_view head = parts->head, body = parts->bodyBytes();
    const size_t sent = writeNow(head, body);
    if (sent == head.size() + body.size()) {
      if (!keepAlive) return close();
      // Queued behind the reactor's other ready work rather than read at once: by then the
      // client has more often sent its next request, and a read that finds nothing is a wasted
      // system call.
      return net::post(server.ioc, [self = self()] { self->waitNext(); });
    }
    // The rest as the client takes it, within the write deadline.
    const size_t headSent = std::min(sent, head.size());
    tcpLayer().expires_after(server.opts.writeTimeout);
    const std::array<net::const_buffer, 2> buffers{net::buffer(head.substr(headSent)),
                                                   net::buffer(body.substr(sent - headSent))};
    net::async_write(stream, buffers, [self = self(), parts, keepAlive](beast::error_code ec, size_t) {
      if (ec || !keepAlive) return self->close();
      self->waitNext();
    });
  }

  // Gives a plain connection's socket as much of an answer as it takes without waiting, in one
  // system call. That is mostly all of it, and then the answer costs no write operation, timer or
  // completion on the reactor. Returns the bytes taken: 0 on TLS connections and on errors,
  // which the write of the rest then meets and handles as ever.
  // A kept body is copied to the socket too: sent with sendfile(2) from a sealed in-memory copy,
  // the stream list (~26 KB) cost more CPU per answer than the copy does (page references, and a
  // second call for the header).
  size_t writeNow(std::string_view head, std::string_view body) {
    if (!plain) return 0;
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n;
    do n = ::sendmsg(socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // From a worker: writes bytes on the reactor and waits until they are out, the write times
  // out (the connection is then closed) or the server stops.
  bool writeFromWorker(std::shared_ptr<std::string> bytes) {
    struct Done {
      std::mutex mu;
      std::condition_variable_any cv;
      bool done = false;
      beast::error_code ec;
    };
    auto d = std::make_shared<Done>();
    net::post(server.ioc, [self = self(), bytes, d] {
      self->tcpLayer().expires_after(self->server.opts.writeTimeout);
      net::async_write(self->stream, net::buffer(*bytes), [self, bytes, d](beast::error_code ec, size_t) {
        self->tcpLayer().expires_never();
        std::lock_guard l(d->mu);
        d->ec = ec;
        d->done = true;
        d->cv.notify_all();
      });
    });
    std::unique_lock l(d->mu);
    d->cv.wait(l, server.stopping.get_token(), [&] { return d->done; });
    return d->done && !d->ec;
  }

  void respondPlain(int status) {
    respondAndClose(status, std::to_string(status) + " " +
                                std::string(http::obsolete_reason(static_cast<http::status>(status))));
  }

  // An answer given before the request was read to its end: the connection closes after it,
  // as what is left of the request cannot be told from the next one.
  void respondAndClose(int status, std::string text, bool retryLater = false) {
    req.reset();
    body = std::string();
    charge.release();
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    if (retryLater) res->set(http::field::retry_after, "1");
    res->set(http::field::connection, "close");
    res->body() = std::move(text);
    res->prepare_payload();
    sendAndContinue(res, false, std::chrono::seconds(5));
  }

  void refuseLargeBody() {
    respondAndClose(413, fmt::format("Request body too large (limit {} bytes)\n", bodyLimit));
  }

  void refuseBodiesFull() {
    logRarely(server.bodiesLog, fmt::format("request bodies at their limit ({} of {} bytes held, {} by {}), answered 503",
                                            server.bodies->held(), server.bodies->total(),
                                            server.bodies->heldBy(client), client));
    respondAndClose(503, "server busy, retry later\n", true);
  }

  void close() {
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }
};

// The writer a handler gets. On the reactor it buffers the whole answer (such handlers answer
// from memory); on a worker it can stream, each write waiting until it is out so a slow client
// slows only its own request. Either way the end of the answer goes out through the reactor.
class HTTPServer::Impl::Writer final : public ResponseWriter {
 public:
  using SessionPtr = std::shared_ptr<Session>;
  Writer(SessionPtr s, std::shared_ptr<IncomingRequest> req, bool onWorker)
      : s_(std::move(s)), req_(std::move(req)), onWorker_(onWorker) {}

  bool startStreaming() override {
    if (!onWorker_ || streaming_) return ok_;
    if (status_ == 0) status_ = 200;
    streaming_ = true;
    http::response<http::empty_body> res{static_cast<http::status>(status_), req_->msg.version()};
    copyHeaders(res);
    const bool hasLength = res.find(http::field::content_length) != res.end();
    if (bodyless(status_)) res.erase(http::field::content_length);
    chunked_ = !hasLength && !isHead() && !bodyless(status_) && req_->msg.version() >= 11;
    // Without a length or chunks, only the end of the connection marks the end of the body.
    if (!hasLength && !chunked_ && !isHead() && !bodyless(status_)) closeAfter_ = true;
    if (chunked_) res.set(http::field::transfer_encoding, "chunked");
    res.keep_alive(keepAlive());
    ok_ = s_->writeFromWorker(std::make_shared<std::string>(serializeHeader(res.base())));
    return ok_;
  }

  void abandon() override {
    abandoned_ = true;
    closeAfter_ = true;
  }

  // Sends what the handler left: the buffered answer, or the end of a streamed one.
  void finish() {
    if (streaming_) {
      auto tail = std::make_shared<std::string>(ok_ && chunked_ && !abandoned_ ? "0\r\n\r\n" : "");
      const bool keep = ok_ && !abandoned_ && keepAlive();
      s_->onReactor([s = s_, tail, keep] { s->sendRawAndContinue(tail, keep); });
      return;
    }
    if (status_ == 0) status_ = 200;
    if (abandoned_) {
      s_->onReactor([s = s_] { s->close(); });
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(status_), req_->msg.version()};
    copyHeaders(res);
    if (res.find(http::field::content_type) == res.end() && !body().empty() && !bodyless(status_))
      res.set(http::field::content_type, sniffContentType(body()));
    const bool keep = keepAlive();
    if (isHead() || bodyless(status_)) {
      auto hr = std::make_shared<http::response<http::empty_body>>(res.result(), res.version());
      for (const auto& f : res) hr->set(f.name_string(), f.value());
      if (bodyless(status_))
        hr->erase(http::field::content_length);
      else if (hr->find(http::field::content_length) == hr->end())
        hr->content_length(body().size());
      hr->keep_alive(keep);
      s_->onReactor([s = s_, hr, keep] { s->sendAndContinue(hr, keep); });
      return;
    }
    auto parts = std::make_shared<AnswerBytes>();
    if (shared_) {
      res.content_length(shared_->size());
      parts->shared = std::move(shared_);
    } else {
      res.body() = std::move(body_);
      res.prepare_payload();
      parts->body = std::move(res.body());
    }
    res.keep_alive(keep);
    // Header and body in the bytes the message serializer would write, handed to the socket
    // together (one write) without the serializer's machinery per answer.
    parts->head = serializeHeader(res.base());
    s_->onReactor([s = s_, parts, keep] { s->sendPartsAndContinue(parts, keep); });
  }

 protected:
  bool sendChunk(std::string_view data) override {
    if (!ok_) return false;
    if (isHead() || bodyless(status_)) return true;
    auto bytes = std::make_shared<std::string>();
    if (chunked_) {
      char size[20];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      bytes->reserve(data.size() + static_cast<size_t>(n) + 2);
      bytes->append(size, static_cast<size_t>(n)).append(data).append("\r\n");
    } else {
      bytes->assign(data);
    }
    ok_ = s_->writeFromWorker(std::move(bytes));
    return ok_;
  }

 private:
  template <class Msg>
  void copyHeaders(Msg& res) {
    for (const auto& f : header_) res.insert(f.name_string(), f.value());
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDate());
    auto conn = header_.find(http::field::connection);
    if (conn != header_.end() && beast::iequals(conn->value(), "close")) closeAfter_ = true;
  }
  bool keepAlive() const { return req_->msg.keep_alive() && !closeAfter_; }
  bool isHead() const { return req_->msg.method() == http::verb::head; }

  SessionPtr s_;
  std::shared_ptr<IncomingRequest> req_;
  const bool onWorker_;
  bool chunked_ = false;
  bool ok_ = true;
  bool closeAfter_ = false;
  bool abandoned_ = false;
};

void HTTPServer::Impl::Session::onHeader(beast::error_code ec) {
  if (ec) return onReadError(ec);
  const auto& h = parser->get();
  req = std::make_shared<IncomingRequest>();
  req->tls = stream.get<TLSStream>() != nullptr;
  req->remoteAddr = remote;
  if (!splitTarget(std::string_view(h.target().data(), h.target().size()), req->path, req->rawQuery))
    return respondPlain(400);
  // Enough of the header for the route to be found; the whole of it comes with the body.
  req->msg.method_string(h.method_string());
  req->msg.target(h.target());
  req->msg.version(h.version());
  bodyLimit = server.opts.maxBodyBytes;
  if (server.opts.bodyLimit) bodyLimit = std::min(bodyLimit, server.opts.bodyLimit(*req));
  if (parser->is_done()) {
    takeRequest(std::string());
    return onRequest();
  }
  if (auto declared = parser->content_length(); declared && *declared > bodyLimit) return refuseLargeBody();
  if (!server.bodies->hasRoom(client)) return refuseBodiesFull();
  // A chunked body is cut off where it passes the limit.
  parser->body_limit(bodyLimit);
  auto expect = h.find(http::field::expect);
  if (expect != h.end() && beast::iequals(expect->value(), "100-continue") && h.version() >= 11) {
    // Answered here, where the body is read; it is never passed on.
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    tcpLayer().expires_after(server.opts.writeTimeout);
    net::async_write(stream, net::buffer(kContinue), [self = self()](beast::error_code e, size_t) {
      if (!e) self->startBody();
    });
    return;
  }
  startBody();
}

void HTTPServer::Impl::Session::startBody() {
  body.clear();
  charge = server.bodies->open(client);
  tcpLayer().expires_after(server.opts.bodyTimeout);  // for the whole body
  readBody();
}

void HTTPServer::Impl::Session::readBody() {
  const size_t start = body.size();
  size_t room = std::min({bodyLimit - start, std::max(start, kBodyFirstStep), kBodyStep});
  if (auto left = parser->content_length_remaining()) room = std::min<uint64_t>(room, *left);
  // At the limit a chunked body may still bring its last chunk, which carries no bytes; a
  // chunk with bytes is refused by the parser before it would use this room.
  room = std::max<size_t>(room, 1);
  body.resize(start + room);
  if (!charge.resize(body.capacity())) return refuseBodiesFull();
  auto& b = parser->get().body();
  b.data = body.data() + start;
  b.size = room;
  b.more = true;
  http::async_read(stream, buffer, *parser,
                   [self = self(), start, room](beast::error_code ec, size_t) { self->onBody(ec, start, room); });
}

void HTTPServer::Impl::Session::onBody(beast::error_code ec, size_t start, size_t room) {
  body.resize(start + room - parser->get().body().size);
  if (ec == http::error::need_buffer) ec = {};
  if (ec) return onReadError(ec);
  if (!parser->is_done()) return readBody();
  takeRequest(std::exchange(body, std::string()));
  req->bodyCharge = std::move(charge);
  onRequest();
}

void HTTPServer::Impl::Session::takeRequest(std::string wholeBody) {
  auto whole = parser->release();
  req->msg = http::request<http::string_body>(std::move(whole.base()), std::move(wholeBody));
}

void HTTPServer::Impl::Session::onReadError(beast::error_code ec) {
  if (ec == http::error::body_limit) return refuseLargeBody();
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return respondPlain(431);
  // Timeout, reset or garbage: the connection just goes, and what it held with it.
  req.reset();
  body = std::string();
  charge.release();
}

void HTTPServer::Impl::Session::onRequest() {
  tcpLayer().expires_never();
  auto request = std::move(req);
  request->msg.erase(http::field::expect);
  if (server.mayBlock && !server.mayBlock(*request)) return handle(request, false);
  // One client gets a share of the workers, so that a flood from one address leaves the rest
  // of the pool to the others.
  if (!server.workerShares->acquire(client)) {
    logRarely(server.busyLog, "busy, answered 503: " + client + " holds its share of the workers");
    Writer w(self(), request, false);
    w.header().set(http::field::retry_after, "1");
    httpError(w, "server busy, retry later", 503);
    return w.finish();
  }
  {
    std::lock_guard l(server.inflightMu);
    ++server.inflight;
  }
  auto started = server.workers->tryRun([self = self(), request](std::stop_token) mutable {
    // Handed back however the request ends, or the server would wait for it when it stops.
    struct Done {
      Impl& srv;
      std::string client;  // a copy: the session may be gone by then
      ~Done() {
        srv.workerShares->release(client);
        std::lock_guard l(srv.inflightMu);
        if (--srv.inflight == 0) srv.inflightCv.notify_all();
      }
    } done{self->server, self->client};
    self->handle(request, true);
    // The session goes before the server may: its socket belongs to the server's reactor.
    self.reset();
    request.reset();
  });
  if (started) return;
  server.workerShares->release(client);
  {
    std::lock_guard l(server.inflightMu);
    if (--server.inflight == 0) server.inflightCv.notify_all();
  }
  logRarely(server.busyLog, "busy, answered 503: " + started.error().text);
  Writer w(self(), request, false);
  w.header().set(http::field::retry_after, "1");
  httpError(w, "server busy, retry later", 503);
  w.finish();
}

void HTTPServer::Impl::Session::handle(const std::shared_ptr<IncomingRequest>& req, bool onWorker) {
  Writer w(self(), req, onWorker);
  try {
    try {
      server.handler(w, *req);
    } catch (const std::exception& e) {
      logf("[API] handler failed for {}: {}", req->path, e.what());
      if (!w.headerWritten()) httpError(w, "Internal Server Error", 500);
    }
    w.finish();
  } catch (const std::exception& e) {
    // The answer could not even be put together (memory ran out): the client gets none rather
    // than part of one, and the request ends here all the same.
    try {
      logRarely(server.failedLog, std::string("answer for ") + req->path + " not sent: " + e.what());
      onReactor([s = self()] { s->close(); });
    } catch (const std::exception&) {
      // Nothing left to do it with: the session closes its socket when it goes.
    }
  }
}

void HTTPServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec && isAcceptOverload(ec)) {
      // Out of descriptors: accepting again at once would spin. Connections wait in the
      // backlog until some close.
      logRarely(acceptLog, "accept: " + ec.message());
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    if (!ec) {
      beast::error_code epErr;
      auto ep = sock.remote_endpoint(epErr);
      std::string key = epErr ? std::string() : clientKey(ep.address());
      const bool refused = epErr || !budget->acquire(key);
      if (!refused && tls && !tlsSessions->acquire(key)) {
        budget->release(key);
        logRarely(refusedLog, "TLS connection from " + key + " refused: too many open");
        beast::error_code ignored;
        sock.close(ignored);
      } else if (refused) {
        if (!epErr) logRarely(refusedLog, "connection from " + key + " refused: too many open");
        beast::error_code ignored;
        sock.close(ignored);
      } else {
        std::shared_ptr<Session> session;
        try {
          session = tls ? std::make_shared<Session>(*this, key, std::in_place_type<Session::TLSStream>, std::move(sock),
                                                    *tls)
                        : std::make_shared<Session>(*this, key, std::in_place_type<beast::tcp_stream>, std::move(sock));
        } catch (const std::exception& e) {
          // No session (the TLS library could not make one, memory ran out): its slots go
          // back, the socket closes with what held it, and the listener goes on.
          if (tls) tlsSessions->release(key);
          budget->release(key);
          logRarely(acceptLog, "connection from " + key + " dropped: " + e.what());
        }
        if (session) session->start();  // from here the session gives its slot back when it goes
      }
    }
    accept();
  });
}

HTTPServer::HTTPServer(HTTPHandler handler, std::shared_ptr<net::ssl::context> tls, HTTPServerOptions opts,
                       BlockingTest mayBlock)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->mayBlock = std::move(mayBlock);
  impl_->tls = std::move(tls);
  if (impl_->tls) {
    // TLS 1.0 and 1.1 are refused here whatever the TLS library's own policy would allow (a
    // router's build or settings may allow them); a context that asks for more keeps it.
    SSL_CTX* ctx = impl_->tls->native_handle();
    if (SSL_CTX_get_min_proto_version(ctx) < TLS1_2_VERSION)
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  }
  impl_->budget = opts.budget ? opts.budget
                              : std::make_shared<ConnectionBudget>(opts.maxConnections, opts.maxConnectionsPerAddress);
  impl_->bodies = opts.bodies ? opts.bodies
                              : std::make_shared<ByteBudget>(opts.maxBodyBytesInFlight, opts.maxBodyBytesPerClient);
  impl_->workers = opts.workers ? opts.workers : std::make_shared<WorkerPool>("http-work", opts.maxBlockingRequests);
  impl_->workerShares =
      opts.workerShares ? opts.workerShares
                        : std::make_shared<ConnectionBudget>(opts.maxBlockingRequests, opts.maxBlockingRequestsPerClient);
  impl_->tlsSessions = std::make_unique<ConnectionBudget>(opts.maxTLSConnections, opts.maxTLSConnectionsPerAddress);
  impl_->opts = std::move(opts);
}

HTTPServer::~HTTPServer() {
  impl_->stopping.request_stop();
  impl_->ioc.stop();
  std::unique_lock l(impl_->inflightMu);
  impl_->inflightCv.wait(l, [&] { return impl_->inflight == 0; });
}

Result<> HTTPServer::listen(uint16_t port) {
  beast::error_code ec;
  auto& a = impl_->acceptor;
  // Dual-stack when the machine has IPv6, else IPv4 only: "all addresses" either way.
  tcp::endpoint ep(tcp::v6(), port);
  a.open(ep.protocol(), ec);
  if (!ec) {
    a.set_option(net::ip::v6_only(false), ec);
  } else {
    ep = tcp::endpoint(tcp::v4(), port);
    ec.clear();
    a.open(ep.protocol(), ec);
  }
  if (ec) return fail("listen tcp :" + std::to_string(port) + ": " + ec.message());
  a.set_option(net::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    a.close();
    return fail("listen tcp :" + std::to_string(port) + ": bind: " + ec.message());
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp :" + std::to_string(port) + ": listen: " + ec.message());
  return {};
}

uint16_t HTTPServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HTTPServer::run(std::stop_token st) {
  auto guard = net::make_work_guard(impl_->ioc);
  impl_->accept();
  std::stop_callback onStop(st, [this] {
    net::post(impl_->ioc, [this] {
      beast::error_code ec;
      impl_->acceptor.close(ec);
      impl_->acceptRetry.cancel();
      impl_->stopping.request_stop();
      impl_->ioc.stop();
    });
  });
  // A handler that throws ends run() where it is; the reactor goes on with the rest, as one
  // connection's failure is no reason to end the listener.
  for (;;) {
    try {
      impl_->ioc.run();
      break;
    } catch (const std::exception& e) {
      logRarely(impl_->failedLog, std::string("reactor: ") + e.what());
    }
  }
  // Requests on the workers end with the stop signal their handlers watch; their answers are
  // not sent any more.
  std::unique_lock l(impl_->inflightMu);
  impl_->inflightCv.wait(l, [&] { return impl_->inflight == 0; });
}

}  // namespace velorand
