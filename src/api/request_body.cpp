#include "api/request_body.h"

#include <boost/json/parser.hpp>

namespace velorand {

namespace json = boost::json;

Result<json::object> readJsonObjectBody(std::string_view body) {
  json::parse_options opt;
  opt.max_depth = JsonLimits{}.maxDepth;
  // Same alignment care as parseJson: the parser's value stack must be aligned for doubles on
  // 32-bit MIPS.
  alignas(json::value) unsigned char buffer[4096];
  json::parser p(json::storage_ptr(), opt, buffer, sizeof buffer);
  boost::system::error_code ec;
  // write_some parses the first complete value and stops there; what follows is never looked at.
  p.write_some(body.data(), body.size(), ec);
  if (ec) return fail(body.find_first_not_of(" \t\r\n") == std::string_view::npos ? "EOF" : "json: " + ec.message());
  json::value v = p.release();
  if (v.is_null()) return json::object();
  if (!v.is_object()) return fail("json: cannot unmarshal " + std::string(jsonKindName(v)) + " into object");
  return std::move(v.get_object());
}

Result<> decodeJsonBody(std::string_view body, std::span<const JsonField> fields) {
  auto obj = readJsonObjectBody(body);
  if (!obj) return fail(obj.error());
  return decodeFields(*obj, fields);
}

}  // namespace velorand
