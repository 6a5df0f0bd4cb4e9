#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "base/utf8.h"

namespace velorand {
namespace {

const char kHex[] = "0123456789abcdef";

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t upto) { out.append(s.substr(start, upto - start)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t len = decodeUTF8Rune(s, i, rune);
    if (len == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      flush(i);
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush(s.size());
  out += '"';
}

size_t jsonStringSize(std::string_view s) {
  size_t n = 2;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&')
        n += 1;
      else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
        n += 2;
      else
        n += 6;
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t len = decodeUTF8Rune(s, i, rune);
    if (len == 0) {
      n += 6;  // \ufffd
      ++i;
    } else {
      n += rune == 0x2028 || rune == 0x2029 ? 6 : len;
      i += len;
    }
  }
  return n;
}

void appendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
    // "1e-07" -> "1e-7", the short exponent other JSON encoders on the mesh produce.
    size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out += t[n - 1];
    } else {
      out.append(t);
    }
    return;
  }
  appendGoFixed(out, v);
}

void JSONWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JSONWriter& JSONWriter::beginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JSONWriter& JSONWriter::endObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JSONWriter& JSONWriter::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::key(std::string_view k) {
  separate();
  appendJSONString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JSONWriter& JSONWriter::string(std::string_view v) {
  separate();
  appendJSONString(out_, v);
  return *this;
}

JSONWriter& JSONWriter::integer(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JSONWriter& JSONWriter::number(double v) {
  separate();
  appendJSONNumber(out_, v);
  return *this;
}

JSONWriter& JSONWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::time(const Time& t) { return string(t.rfc3339()); }

JSONWriter& JSONWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

}  // namespace velorand
