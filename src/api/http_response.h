// What an API handler sees and answers with: the decoded request, a Go-style response writer,
// and the common answers (errors, JSON, redirects). Also the bytes of a response header as they
// go to the socket, and the content type guessed for an answer that names none. A writer
// belongs to one request and is used by one thread at a time; the free functions are pure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/byte_budget.h"

namespace velorand {

namespace http = boost::beast::http;

struct IncomingRequest {
  http::request<http::string_body> msg;
  bool tls = false;
  std::string remoteAddr;  // "ip:port" of the client
  std::string path;        // percent-decoded path of the request target
  std::string rawQuery;    // after '?', undecoded
  ByteBudget::Charge bodyCharge;  // what the body holds of the server's budget, until it goes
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
  // False once a streamed answer can no longer reach the client (its connection failed or
  // timed out): whatever the handler was relaying need not be read any further.
  bool write(std::string_view data);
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

using HTTPHandler = std::function<void(ResponseWriter&, const IncomingRequest&)>;

// Writes an error answer: text + newline, plain text, nosniff.
void httpError(ResponseWriter& w, std::string_view text, int status);
// Writes a JSON answer (the JSON text followed by one newline) with the JSON content type.
void writeJSON(ResponseWriter& w, std::string_view json, int status = 200);
// The same for a kept JSON answer that already ends in its newline.
void writeJSON(ResponseWriter& w, std::shared_ptr<const std::string> jsonLine, int status = 200);
// Redirect with the given Location (already escaped where needed).
void httpRedirect(ResponseWriter& w, const IncomingRequest& r, std::string_view location, int status);

// A response's start line and fields as the HTTP/1 serializer writes them, with room reserved
// for a body of bodyReserve bytes to follow.
std::string serializeHeader(const boost::beast::http::response_header<>& h, size_t bodyReserve = 0);

// The content type a browser may rely on when a handler set none, from the body's first bytes.
std::string sniffContentType(std::string_view body);

}  // namespace velorand
