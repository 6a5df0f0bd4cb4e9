// A small HTTP/1.1 server on Beast for the node's local API. One thread per listener runs the
// reactor: connections waiting for bytes hold no thread, and requests that cannot block are
// answered right there. Requests that may block (the routing queue, the media server, cameras,
// commands) run on a bounded pool of workers; when every worker is busy the client gets a 503
// at once. Connections are bounded per client address and in total, and an idle or slow client
// is dropped on a deadline, so no client can lock the others out.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/error.h"
#include "base/threads.h"
#include "base/time.h"

namespace boost::asio::ssl {
class context;
}

namespace velorand {

namespace http = boost::beast::http;

struct IncomingRequest {
  http::request<http::string_body> msg;
  bool tls = false;
  std::string remoteAddr;  // "ip:port" of the client
  std::string path;        // percent-decoded path of the request target
  std::string rawQuery;    // after '?', undecoded
  std::string method() const { return std::string(msg.method_string()); }
  std::string header(std::string_view name) const;
};

// Go-style response writer: set headers, then write the status once and the body in parts.
// Buffered unless the handler asks for streaming (the media proxy relays as it reads).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  http::fields& header() { return header_; }
  void writeHeader(int status);
  void write(std::string_view data);
  // The whole body at once, shared rather than copied: for answers kept ready between requests.
  void writeShared(std::shared_ptr<const std::string> body);
  // Sends the status and headers now; later writes go to the client as they come.
  virtual bool startStreaming() = 0;
  // The answer cannot be completed (an upstream ended early): the connection closes after what
  // was sent, so the client never takes a short body for a whole one.
  virtual void abandon() {}
  int status() const { return status_; }
  bool headerWritten() const { return status_ != 0; }
  const std::string& body() const { return shared_ ? *shared_ : body_; }

 protected:
  virtual bool sendChunk(std::string_view data) = 0;
  http::fields header_;
  int status_ = 0;
  // Turns a shared body into an own one, before anything is appended to it.
  void ownBody();
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // when set, the body (body_ is empty)
  bool streaming_ = false;
};

using HttpHandler = std::function<void(ResponseWriter&, const IncomingRequest&)>;

// Writes an error answer: text + newline, plain text, nosniff.
void httpError(ResponseWriter& w, std::string_view text, int status);
// Writes a JSON answer (the JSON text followed by one newline) with the JSON content type.
void writeJson(ResponseWriter& w, std::string_view json, int status = 200);
// The same for a kept JSON answer that already ends in its newline.
void writeJson(ResponseWriter& w, std::shared_ptr<const std::string> jsonLine, int status = 200);
// Redirect with the given Location (already escaped where needed).
void httpRedirect(ResponseWriter& w, const IncomingRequest& r, std::string_view location, int status);

// Open connections per client address and in total, shared by the listeners of one API so that
// a client gains nothing by using both.
class ConnectionBudget {
 public:
  ConnectionBudget(size_t total, size_t perAddress) : total_(total), perAddress_(perAddress) {}
  // Takes a slot for a connection from addr; false when addr or the whole budget is used up.
  bool acquire(const std::string& addr);
  void release(const std::string& addr);
  size_t open() const;

 private:
  const size_t total_;
  const size_t perAddress_;
  mutable std::mutex mu_;
  size_t open_ = 0;
  std::unordered_map<std::string, size_t> byAddress_;
};

// Whether a request may block for long (and so runs on the worker pool).
using BlockingTest = std::function<bool(const IncomingRequest&)>;

struct HttpServerOptions {
  size_t maxConnections = 1024;
  size_t maxConnectionsPerAddress = 32;
  // From the connection (TLS handshake included), or from the first byte of a later request on
  // it, to the end of the request header.
  Duration headerTimeout = std::chrono::seconds(10);
  Duration idleTimeout = std::chrono::seconds(60);  // between requests on a kept-alive connection
  Duration bodyTimeout = std::chrono::seconds(30);  // the body, once the header is in
  Duration writeTimeout = std::chrono::seconds(30);  // each write of an answer
  size_t maxBlockingRequests = 32;
  size_t maxBodyBytes = 1 << 20;  // JSON bodies and SDP offers are a few KiB
  size_t maxHeaderBytes = 64 << 10;
  // Shared by the listeners of one API; null: the server makes its own from the limits above.
  std::shared_ptr<ConnectionBudget> budget;
  std::shared_ptr<WorkerPool> workers;
};

// One listener. Serve() binds, accepts and handles requests until the stop signal.
class HttpServer {
 public:
  // tls == nullptr: plain HTTP. mayBlock == nullptr: every request may block.
  HttpServer(HttpHandler handler, std::shared_ptr<boost::asio::ssl::context> tls, HttpServerOptions opts = {},
             BlockingTest mayBlock = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds to all addresses at port (0: any free port). Fails with the bind error text.
  Result<> Listen(uint16_t port);
  uint16_t port() const;
  // Accepts until the stop signal, then closes the listener and waits for requests in progress.
  void Serve(std::stop_token st);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decodes a URL path; nullopt for a malformed escape.
std::optional<std::string> percentDecodePath(std::string_view s);
// Escapes a path for a Location header or a link.
std::string escapePath(std::string_view s);

// A response's start line and fields as the HTTP/1 serializer writes them, with room reserved
// for a body of bodyReserve bytes to follow.
std::string serializeHeader(const boost::beast::http::response_header<>& h, size_t bodyReserve = 0);

}  // namespace velorand
