#include "api/request_body.h"

#include <boost/json/parser.hpp>
#include <fmt/format.h>

namespace velorand {

namespace json = boost::json;

Result<json::object> readJSONObjectBody(std::string_view body) {
  if (body.size() > kMaxJSONBodyBytes) return fail(fmt::format("json: body longer than {} bytes", kMaxJSONBodyBytes));
  json::parse_options opt;
  opt.max_depth = JSONLimits{}.maxDepth;
  // Same alignment care as parseJSON: the parser's value stack must be aligned for doubles on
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

Result<> decodeJSONBody(std::string_view body, std::span<const JSONField> fields) {
  auto obj = readJSONObjectBody(body);
  if (!obj) return fail(obj.error());
  return decodeFields(*obj, fields);
}

bool refuseOversizedJSONBody(ResponseWriter& w, const IncomingRequest& r) {
  if (r.msg.body().size() <= kMaxJSONBodyBytes) return false;
  httpError(w, fmt::format("Request body too large (limit {} bytes)", kMaxJSONBodyBytes), 413);
  return true;
}

bool refuseLongText(ResponseWriter& w, std::string_view what, std::string_view value, size_t limit) {
  if (value.size() <= limit) return false;
  httpError(w, fmt::format("{} too long (limit {} bytes)", what, limit), 400);
  return true;
}

}  // namespace velorand
