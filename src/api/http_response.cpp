#include "api/http_response.h"

#include <cctype>
#include <cstdio>

#include "base/strings.h"

namespace velorand {

// A missing header and an empty one both come back as an empty string.
std::string IncomingRequest::header(std::string_view name) const {
  auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
  return it == msg.end() ? std::string() : std::string(it->value());
}

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

bool ResponseWriter::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (streaming_) return data.empty() || sendChunk(data);
  ownBody();
  // Room for a short tail (a JSON answer's newline) without moving the whole body again.
  if (body_.empty()) body_.reserve(data.size() + 16);
  body_.append(data);
  return true;
}

void ResponseWriter::writeShared(std::shared_ptr<const std::string> body) {
  if (status_ == 0) status_ = 200;
  // Sharing works only for the first piece of a buffered body; otherwise the text is appended by
  // copy. The pointer must not be null.
  if (streaming_ || !body_.empty() || shared_) {
    write(*body);
    return;
  }
  shared_ = std::move(body);
}

void ResponseWriter::ownBody() {
  if (!shared_) return;
  body_ = *shared_;
  shared_.reset();
}

void httpError(ResponseWriter& w, std::string_view text, int status) {
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
  w.write("\n");
}

void writeJSON(ResponseWriter& w, std::string_view json, int status) {
  w.header().set(http::field::content_type, "application/json");
  w.writeHeader(status);
  w.write(json);
  w.write("\n");
}

void writeJSON(ResponseWriter& w, std::shared_ptr<const std::string> jsonLine, int status) {
  w.header().set(http::field::content_type, "application/json");
  w.writeHeader(status);
  w.writeShared(std::move(jsonLine));
}

void httpRedirect(ResponseWriter& w, const IncomingRequest& r, std::string_view location, int status) {
  w.header().set(http::field::location, location);
  bool getOrHead = r.msg.method() == http::verb::get || r.msg.method() == http::verb::head;
  if (getOrHead) w.header().set(http::field::content_type, "text/html; charset=utf-8");
  w.writeHeader(status);
  // HEAD gets the headers of a GET but no body.
  if (getOrHead && r.msg.method() == http::verb::get) {
    w.write("<a href=\"" + htmlEscape(location) + "\">" + std::string(http::obsolete_reason(static_cast<http::status>(status))) +
            "</a>.\n\n");
  }
}

std::string serializeHeader(const http::response_header<>& h, size_t bodyReserve) {
  std::string out;
  size_t size = 17 + 2;
  // The 4 covers ": " and the line end. The sum is only a reservation, so a long reason phrase
  // merely makes the string grow.
  for (const auto& f : h) size += f.name_string().size() + f.value().size() + 4;
  out.reserve(size + bodyReserve);
  const unsigned v = h.version();
  out += "HTTP/";
  // Version 11 becomes "1.1".
  out += static_cast<char>('0' + v / 10);
  out += '.';
  out += static_cast<char>('0' + v % 10);
  out += ' ';
  char code[4];
  // The remainder keeps the code to three digits, which with the terminator fill the buffer.
  std::snprintf(code, sizeof code, "%03u", h.result_int() % 1000);
  out += code;
  out += ' ';
  out += h.reason();
  out += "\r\n";
  for (const auto& f : h) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string sniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
  std::string lower;
  // Sixteen bytes suffice, as the longest tag has 14.
  for (size_t k = i; k < head.size() && k < i + 16; ++k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(head[k])));
  for (const char* tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<div", "<p", "<a", "<table"}) {
    if (lower.rfind(tag, 0) == 0) return "text/html; charset=utf-8";
  }
  if (lower.rfind("%pdf-", 0) == 0) return "application/pdf";
  if (head.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
  if (head.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  // Bytes from 0x80 up pass, so UTF-8 counts as text, as does an empty body.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace velorand
