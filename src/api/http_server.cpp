#include "api/http_server.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/log.h"

namespace velorand {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

std::string IncomingRequest::header(std::string_view name) const {
  auto it = msg.find(beast::string_view(name.data(), name.size()));
  return it == msg.end() ? std::string() : std::string(it->value());
}

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (streaming_) {
    if (!data.empty()) sendChunk(data);
    return;
  }
  body_.append(data);
}

void httpError(ResponseWriter& w, std::string_view text, int status) {
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
  w.write("\n");
}

void writeJson(ResponseWriter& w, std::string_view json, int status) {
  w.header().set(http::field::content_type, "application/json");
  w.writeHeader(status);
  w.write(json);
  w.write("\n");
}

void httpRedirect(ResponseWriter& w, const IncomingRequest& r, std::string_view location, int status) {
  w.header().set(http::field::location, location);
  bool getOrHead = r.msg.method() == http::verb::get || r.msg.method() == http::verb::head;
  if (getOrHead) w.header().set(http::field::content_type, "text/html; charset=utf-8");
  w.writeHeader(status);
  if (getOrHead && r.msg.method() == http::verb::get) {
    std::string loc(location);
    std::string esc;
    for (char c : loc) {
      switch (c) {
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '&': esc += "&amp;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += c;
      }
    }
    w.write("<a href=\"" + esc + "\">" + std::string(http::obsolete_reason(static_cast<http::status>(status))) +
            "</a>.\n\n");
  }
}

std::optional<std::string> percentDecodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '/' || c == '$' || c == '&' || c == '+' || c == ',' ||
                c == ':' || c == ';' || c == '=' || c == '@' || c == '!' || c == '\'' || c == '(' || c == ')' ||
                c == '*';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

std::string httpDate() {
  time_t now = ::time(nullptr);
  struct tm tmv{};
  gmtime_r(&now, &tmv);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
  return buf;
}

// The content type a browser may rely on when a handler set none.
std::string sniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
  std::string lower;
  for (size_t k = i; k < head.size() && k < i + 16; ++k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(head[k])));
  for (const char* tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<div", "<p", "<a", "<table"}) {
    if (lower.rfind(tag, 0) == 0) return "text/html; charset=utf-8";
  }
  if (lower.rfind("%pdf-", 0) == 0) return "application/pdf";
  if (head.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
  if (head.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Runs every request on a thread of its own without paying for a new thread each time: a thread
// that finished its request waits a while for the next one, and a new thread is started only
// when none is idle, so a request that blocks for seconds never holds up another.
class WorkerSet {
 public:
  void spawn(std::function<void()> fn) {
    std::unique_lock l(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(fn));
    // Enough waiting threads for every queued task: wake one. Otherwise the task gets a thread
    // of its own, so it never waits behind a request that blocks.
    if (waiting_ >= tasks_.size()) {
      cv_.notify_one();
      return;
    }
    reapLocked();
    auto it = workers_.emplace(workers_.end());
    it->done = std::make_shared<std::atomic<bool>>(false);
    it->thread = std::thread([this, done = it->done] {
      run();
      done->store(true);
    });
  }
  void joinAll() {
    std::list<Worker> all;
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      cv_.notify_all();
      all.swap(workers_);
    }
    for (auto& w : all)
      if (w.thread.joinable()) w.thread.join();
  }
  ~WorkerSet() { joinAll(); }

 private:
  static constexpr auto kIdleLinger = std::chrono::seconds(30);
  static constexpr size_t kMaxWaiting = 8;

  void run() {
    std::unique_lock l(mu_);
    while (true) {
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        l.unlock();
        task();
        l.lock();
      }
      if (stopping_ || waiting_ >= kMaxWaiting) return;
      ++waiting_;
      bool work = cv_.wait_for(l, kIdleLinger, [&] { return stopping_ || !tasks_.empty(); });
      --waiting_;
      if (!work || (stopping_ && tasks_.empty())) return;
    }
  }
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t waiting_ = 0;  // threads blocked waiting for a task
  bool stopping_ = false;
  std::list<Worker> workers_;
};

}  // namespace

struct HttpServer::Impl {
  HttpHandler handler;
  std::shared_ptr<net::ssl::context> tls;
  HttpServerOptions opts;
  // Declared before the io_context: sessions still queued in it decrement this when it goes.
  std::atomic<size_t> connections{0};
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  WorkerSet workers;

  void accept();
  template <class Stream>
  struct Session;
};

namespace {

template <class Stream>
tcp::socket::lowest_layer_type& lowest(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

template <class Stream>
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(Stream& s, const IncomingRequest& req) : s_(s), req_(req) {}

  bool startStreaming() override {
    if (streaming_) return ok_;
    if (status_ == 0) status_ = 200;
    streaming_ = true;
    http::response<http::empty_body> res{static_cast<http::status>(status_), req_.msg.version()};
    copyHeaders(res);
    chunked_ = res.find(http::field::content_length) == res.end() && !isHead();
    if (chunked_) res.chunked(true);
    res.keep_alive(keepAlive());
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    http::write_header(s_, sr, ec);
    ok_ = !ec;
    return ok_;
  }

  // Sends what the handler left: the buffered answer, or the end of a streamed one.
  bool finish() {
    if (streaming_) {
      if (ok_ && chunked_) {
        beast::error_code ec;
        net::write(s_, http::make_chunk_last(), ec);
        ok_ = !ec;
      }
      return ok_ && !closeAfter_;
    }
    if (status_ == 0) status_ = 200;
    http::response<http::string_body> res{static_cast<http::status>(status_), req_.msg.version()};
    copyHeaders(res);
    if (res.find(http::field::content_type) == res.end() && !body_.empty() && status_ != 204 && status_ != 304)
      res.set(http::field::content_type, sniffContentType(body_));
    res.keep_alive(keepAlive());
    beast::error_code ec;
    if (isHead() || status_ == 304 || status_ == 204) {
      http::response<http::empty_body> hr{res.result(), res.version()};
      for (const auto& f : res) hr.set(f.name_string(), f.value());
      if (status_ != 304 && status_ != 204 && hr.find(http::field::content_length) == hr.end())
        hr.content_length(body_.size());
      hr.keep_alive(keepAlive());
      http::response_serializer<http::empty_body> sr{hr};
      http::write_header(s_, sr, ec);
    } else {
      res.body() = std::move(body_);
      res.prepare_payload();
      http::write(s_, res, ec);
    }
    return !ec && !closeAfter_;
  }

 protected:
  bool sendChunk(std::string_view data) override {
    if (!ok_) return false;
    beast::error_code ec;
    if (isHead()) return true;
    if (chunked_)
      net::write(s_, http::make_chunk(net::const_buffer(data.data(), data.size())), ec);
    else
      net::write(s_, net::const_buffer(data.data(), data.size()), ec);
    ok_ = !ec;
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
  bool keepAlive() const { return req_.msg.keep_alive() && !closeAfter_; }
  bool isHead() const { return req_.msg.method() == http::verb::head; }

  Stream& s_;
  const IncomingRequest& req_;
  bool chunked_ = false;
  bool ok_ = true;
  bool closeAfter_ = false;
};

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

}  // namespace

template <class Stream>
struct HttpServer::Impl::Session : std::enable_shared_from_this<Session<Stream>> {
  Impl& server;
  Stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::string remote;

  template <class... Args>
  Session(Impl& s, Args&&... args) : server(s), stream(std::forward<Args>(args)...) {}
  ~Session() { server.connections.fetch_sub(1); }

  beast::tcp_stream& tcpLayer() { return beast::get_lowest_layer(stream); }

  void start() {
    beast::error_code ec;
    auto ep = lowest(stream).remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      tcpLayer().expires_after(server.opts.requestReadTimeout);
      stream.async_handshake(net::ssl::stream_base::server,
                             [self = this->shared_from_this()](beast::error_code e) {
                               if (!e) self->read();
                             });
    }
  }

  void read() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(server.opts.maxHeaderBytes));
    parser->body_limit(server.opts.maxBodyBytes);
    tcpLayer().expires_after(server.opts.requestReadTimeout);
    http::async_read(stream, buffer, *parser, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        respondPlain(ec == http::error::body_limit ? 413 : 431);
      }
      return;  // timeout, reset or garbage: the connection just goes
    }
    tcpLayer().expires_never();
    auto req = std::make_shared<IncomingRequest>();
    req->msg = parser->release();
    req->tls = !std::is_same_v<Stream, beast::tcp_stream>;
    req->remoteAddr = remote;
    if (!splitTarget(std::string_view(req->msg.target().data(), req->msg.target().size()), req->path,
                     req->rawQuery)) {
      respondPlain(400);
      return;
    }
    server.workers.spawn([self = this->shared_from_this(), req] { self->handle(*req); });
  }

  void handle(const IncomingRequest& req) {
    StreamWriter<Stream> w(stream, req);
    try {
      server.handler(w, req);
    } catch (const std::exception& e) {
      logf("[API] handler failed for {}: {}", req.path, e.what());
      if (!w.headerWritten()) httpError(w, "Internal Server Error", 500);
    }
    if (w.finish() && req.msg.keep_alive()) {
      net::post(server.ioc, [self = this->shared_from_this()] { self->read(); });
    } else {
      close();
    }
  }

  void respondPlain(int status) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = std::to_string(status) + " " + std::string(http::obsolete_reason(res.result()));
    res.prepare_payload();
    tcpLayer().expires_after(std::chrono::seconds(5));
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream, *sp, [self = this->shared_from_this(), sp](beast::error_code, size_t) { self->close(); });
  }

  void close() {
    beast::error_code ec;
    lowest(stream).shutdown(tcp::socket::shutdown_both, ec);
    lowest(stream).close(ec);
  }
};

void HttpServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      if (connections.load() >= opts.maxConnections) {
        beast::error_code ignored;
        sock.close(ignored);  // over the bound: refuse rather than let one client exhaust us
      } else {
        connections.fetch_add(1);
        if (tls) {
          auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(sock), *tls);
          s->start();
        } else {
          auto s = std::make_shared<Session<beast::tcp_stream>>(*this, std::move(sock));
          s->start();
        }
      }
    }
    accept();
  });
}

HttpServer::HttpServer(HttpHandler handler, std::shared_ptr<net::ssl::context> tls, HttpServerOptions opts)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls = std::move(tls);
  impl_->opts = opts;
}

HttpServer::~HttpServer() {
  impl_->ioc.stop();
  impl_->workers.joinAll();
}

Result<> HttpServer::Listen(uint16_t port) {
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

uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::Serve(std::stop_token st) {
  auto guard = net::make_work_guard(impl_->ioc);
  impl_->accept();
  std::stop_callback onStop(st, [this] {
    net::post(impl_->ioc, [this] {
      beast::error_code ec;
      impl_->acceptor.close(ec);
      impl_->ioc.stop();
    });
  });
  impl_->ioc.run();
  impl_->workers.joinAll();
}

}  // namespace velorand
