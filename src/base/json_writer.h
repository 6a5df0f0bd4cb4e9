// Compact JSON output with the conventions other nodes and browsers rely on: fields in the
// order the caller writes them, "<", ">" and "&" escaped as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD, floats in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace velorand {

class JSONWriter {
 public:
  JSONWriter& beginObject();
  JSONWriter& endObject();
  JSONWriter& beginArray();
  JSONWriter& endArray();
  JSONWriter& key(std::string_view k);

  JSONWriter& string(std::string_view v);
  JSONWriter& integer(int64_t v);
  JSONWriter& number(double v);  // NaN and infinities have no JSON form: written as null
  JSONWriter& boolean(bool v);
  JSONWriter& null();
  JSONWriter& time(const Time& t);
  // Inserts already-encoded JSON as one value.
  JSONWriter& raw(std::string_view json);

  // key + value in one call.
  JSONWriter& field(std::string_view k, std::string_view v) { return key(k).string(v); }
  JSONWriter& field(std::string_view k, const char* v) { return key(k).string(v); }
  JSONWriter& field(std::string_view k, const std::string& v) { return key(k).string(v); }
  JSONWriter& field(std::string_view k, int64_t v) { return key(k).integer(v); }
  JSONWriter& field(std::string_view k, int v) { return key(k).integer(v); }
  JSONWriter& field(std::string_view k, double v) { return key(k).number(v); }
  JSONWriter& field(std::string_view k, bool v) { return key(k).boolean(v); }
  JSONWriter& field(std::string_view k, const Time& v) { return key(k).time(v); }

  // Fields left out when they hold their zero value.
  JSONWriter& fieldOmitEmpty(std::string_view k, std::string_view v) { return v.empty() ? *this : field(k, v); }
  JSONWriter& fieldOmitEmpty(std::string_view k, int64_t v) { return v == 0 ? *this : field(k, v); }
  JSONWriter& fieldOmitEmpty(std::string_view k, double v) { return v == 0 ? *this : field(k, v); }
  JSONWriter& fieldOmitEmpty(std::string_view k, bool v) { return v ? field(k, v) : *this; }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

// Appends s as a JSON string literal (quotes included).
void appendJSONString(std::string& out, std::string_view s);
// The bytes appendJSONString writes for s, quotes included, without writing them.
size_t jsonStringSize(std::string_view s);
// Appends the shortest JSON number text for v (NaN/Inf become null).
void appendJSONNumber(std::string& out, double v);

}  // namespace velorand
