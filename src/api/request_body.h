// Reading a request's JSON body the way every endpoint of the API does: only the first JSON
// value of the body is read (whatever follows it is ignored), it must be an object (null reads
// as an empty one), and its members are then matched to the endpoint's keys by decodeFields.
// Also the bounds on what a client may hand a JSON endpoint, with the answers that refuse more.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/json/object.hpp>

#include "api/http_server.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "registry/stream.h"  // kMaxStreamIDBytes: a stream id, wherever a client names one

namespace velorand {

// JSON bodies are small request objects.
inline constexpr size_t kMaxJSONBodyBytes = 64 << 10;
// A WHIP/WHEP offer or a trickled candidate fragment: a browser's offer with several
// transceivers and simulcast is some 10-20 KiB.
inline constexpr size_t kMaxSDPBodyBytes = 64 << 10;

// The first JSON value of body as an object. An empty body, a body that does not start with a
// complete JSON value, a value that is not an object (or null) and a body longer than
// kMaxJSONBodyBytes (never parsed) are errors.
Result<boost::json::object> readJSONObjectBody(std::string_view body);

// readJSONObjectBody followed by decodeFields into the given targets.
Result<> decodeJSONBody(std::string_view body, std::span<const JSONField> fields);

// Answers 413 when the request's body is longer than a JSON endpoint takes; true when it did
// (the handler stops there). Endpoints call it before decoding, so that an oversized body is
// refused even where a body that does not decode is otherwise ignored.
bool refuseOversizedJSONBody(ResponseWriter& w, const IncomingRequest& r);

// Answers 400 "<what> too long (limit N bytes)" when value is longer than limit; true when it
// did.
bool refuseLongText(ResponseWriter& w, std::string_view what, std::string_view value, size_t limit);

}  // namespace velorand
