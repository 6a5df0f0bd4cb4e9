// A small HTTP/1.1 server on Beast for the node's local API: one accepting thread per listener,
// every request handled on a thread of its own (a handler may wait seconds on the routing queue
// or the media server without holding up anyone else), a bound on concurrent connections, and
// a deadline for a client to deliver a complete request so idle or slow clients cannot pile up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/error.h"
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
  // Sends the status and headers now; later writes go to the client as they come.
  virtual bool startStreaming() = 0;
  int status() const { return status_; }
  bool headerWritten() const { return status_ != 0; }
  const std::string& body() const { return body_; }

 protected:
  virtual bool sendChunk(std::string_view data) = 0;
  http::fields header_;
  int status_ = 0;
  std::string body_;
  bool streaming_ = false;
};

using HttpHandler = std::function<void(ResponseWriter&, const IncomingRequest&)>;

// Writes an error answer: text + newline, plain text, nosniff.
void httpError(ResponseWriter& w, std::string_view text, int status);
// Writes a JSON answer (the JSON text followed by one newline) with the JSON content type.
void writeJson(ResponseWriter& w, std::string_view json, int status = 200);
// Redirect with the given Location (already escaped where needed).
void httpRedirect(ResponseWriter& w, const IncomingRequest& r, std::string_view location, int status);

struct HttpServerOptions {
  size_t maxConnections = 256;
  Duration requestReadTimeout = std::chrono::seconds(60);  // complete header and body
  size_t maxBodyBytes = 1 << 20;  // JSON bodies and SDP offers are a few KiB
  size_t maxHeaderBytes = 64 << 10;
};

// One listener. Serve() binds, accepts and handles requests until the stop signal.
class HttpServer {
 public:
  // tls == nullptr: plain HTTP.
  HttpServer(HttpHandler handler, std::shared_ptr<boost::asio::ssl::context> tls, HttpServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds to all addresses at port (0: any free port). Fails with the bind error text.
  Result<> Listen(uint16_t port);
  uint16_t port() const;
  // Accepts until the stop signal, then closes the listener and waits for open requests.
  void Serve(std::stop_token st);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decodes a URL path; nullopt for a malformed escape.
std::optional<std::string> percentDecodePath(std::string_view s);
// Escapes a path for a Location header or a link.
std::string escapePath(std::string_view s);

}  // namespace velorand
