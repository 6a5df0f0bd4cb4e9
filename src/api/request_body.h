// Reading a request's JSON body the way every endpoint of the API does: only the first JSON
// value of the body is read (whatever follows it is ignored), it must be an object (null reads
// as an empty one), and its members are then matched to the endpoint's keys by decodeFields.
#pragma once

#include <span>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "base/json_reader.h"

namespace velorand {

// The first JSON value of body as an object. An empty body, a body that does not start with a
// complete JSON value, and a value that is not an object (or null) are errors.
Result<boost::json::object> readJsonObjectBody(std::string_view body);

// readJsonObjectBody followed by decodeFields into the given targets.
Result<> decodeJsonBody(std::string_view body, std::span<const JsonField> fields);

}  // namespace velorand
