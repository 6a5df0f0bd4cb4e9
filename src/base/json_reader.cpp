#include "base/json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/json/parser.hpp>

#include "base/strings.h"

namespace velorand {

namespace json = boost::json;

namespace {

// An upper bound on the values a text makes: one per comma, colon and opening bracket outside
// strings, and one more. Counted before parsing, so that a text that would inflate is refused
// before it takes any memory.
size_t valueCountBound(std::string_view text) {
  size_t n = 1;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ',' || c == ':' || c == '[' || c == '{') {
      ++n;
    }
  }
  return n;
}

}  // namespace

Result<json::value> parseJSON(std::string_view text, const JSONLimits& limits) {
  // Each value takes a slot on the parser's stack and one in the finished value; string
  // contents at most the text's own size.
  const size_t perByte = std::max<size_t>(limits.maxBytesPerTextByte, 1);
  const size_t limit = text.size() > (SIZE_MAX - limits.maxBytesBase) / perByte
                           ? SIZE_MAX
                           : limits.maxBytesBase + perByte * text.size();
  const size_t values = valueCountBound(text);
  if (values > (limit - std::min(limit, text.size())) / (2 * sizeof(json::value)))
    return fail("json: the text takes more memory than its size allows");

  json::parse_options opt;
  opt.max_depth = limits.maxDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = false;
  // The parser's temporary value stack lives in this buffer; its alignment is what keeps
  // 32-bit MIPS from faulting on doubles.
  alignas(json::value) unsigned char buffer[4096];
  json::parser p(json::storage_ptr(), opt, buffer, sizeof buffer);
  boost::system::error_code ec;
  // write() takes the whole text: incomplete input and trailing data are errors.
  p.write(text.data(), text.size(), ec);
  if (ec) return fail("json: " + ec.message());
  return p.release();
}

std::string_view jsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

namespace {

Error typeError(const json::value& v, std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(jsonKindName(v)) + " into field " + std::string(key) +
               " of type " + std::string(want));
}

Result<> assign(const json::value& v, std::string_view key, const JSONField::Target& target) {
  if (v.is_null()) return {};  // null leaves the field as it was
  return std::visit(
      [&](auto* out) -> Result<> {
        using T = std::remove_pointer_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return fail(typeError(v, key, "string"));
          *out = std::string(v.get_string());
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (v.is_int64()) {
            *out = v.get_int64();
          } else if (v.is_uint64()) {
            if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
              return fail(typeError(v, key, "int"));
            *out = static_cast<int64_t>(v.get_uint64());
          } else {
            return fail(typeError(v, key, "int"));
          }
        } else if constexpr (std::is_same_v<T, double>) {
          if (!v.is_number()) return fail(typeError(v, key, "float64"));
          double d = v.to_number<double>();
          if (!std::isfinite(d)) return fail(typeError(v, key, "float64"));
          *out = d;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_bool()) return fail(typeError(v, key, "bool"));
          *out = v.get_bool();
        } else if constexpr (std::is_same_v<T, Time>) {
          if (!v.is_string()) return fail(typeError(v, key, "time"));
          auto t = Time::parseRFC3339(std::string_view(v.get_string()));
          if (!t) return fail("parsing time " + std::string(key) + ": not an RFC 3339 time");
          *out = *t;
        }
        return {};
      },
      target);
}

}  // namespace

Result<> decodeFields(const json::object& obj, std::span<const JSONField> fields) {
  for (const auto& member : obj) {
    std::string_view k(member.key());
    const JSONField* match = nullptr;
    for (const auto& f : fields)
      if (f.key == k) {
        match = &f;
        break;
      }
    if (match == nullptr)
      for (const auto& f : fields)
        if (equalFold(f.key, k)) {
          match = &f;
          break;
        }
    if (match == nullptr) continue;
    if (auto r = assign(member.value(), match->key, match->target); !r) return r;
  }
  return {};
}

// Has no early exit, which is how the last match wins; an exact match gets no preference over a
// later one in another case. The pointer refers into obj and is valid only while obj lives and is
// not changed.
const json::value* findMember(const json::object& obj, std::string_view key) {
  const json::value* found = nullptr;
  for (const auto& member : obj)
    if (equalFold(std::string_view(member.key()), key)) found = &member.value();
  return found;
}

std::string exactString(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Accepts null pointers so that the result of a lookup such as if_contains can be passed straight
// in.
int64_t truncatedInt64(const boost::json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    return v->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    const double d = std::trunc(v->get_double());
    // Must come before the range checks: NaN compares false with both limits and would reach the
    // cast.
    if (std::isnan(d)) return 0;
    // Casting a double outside the int64_t range is undefined behaviour. Both limits lie just
    // inside ±2^63, about 9.223e18, so whatever passes them can be cast.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::optional<boost::json::object> parseJSONObject(std::string_view text) {
  auto v = parseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

}  // namespace velorand
