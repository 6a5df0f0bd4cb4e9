// JSON input: one parse entry point for the whole agent, and a field decoder that follows the
// agent's reading rules (keys matched exactly or else without regard to case, unknown keys
// ignored, null leaves a field unchanged, a value of the wrong type rejects the whole object).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/time.h"

namespace velorand {

struct JSONLimits {
  size_t maxDepth = 32;
  // What parsing may take in memory, the finished value and the parser's own stack together,
  // as counted from the text before it is parsed: this much plus so many times the text's size.
  // Ordinary texts take one to three times their size; a text built to inflate (long arrays of
  // one-digit numbers take 32 bytes per 2) is refused rather than held.
  size_t maxBytesBase = 64 << 10;
  size_t maxBytesPerTextByte = 8;
};

// Parses one complete JSON text. Invalid UTF-8, trailing data, comments, nesting deeper than
// the limit and a text that takes more memory than the limits allow are errors. Always use this instead of boost::json::parse: the library's default
// parse keeps its value stack unaligned, which faults on 32-bit MIPS for any JSON float.
Result<boost::json::value> parseJSON(std::string_view text, const JSONLimits& limits = {});

// One field a decoder fills from a JSON object.
struct JSONField {
  using Target = std::variant<std::string*, int64_t*, double*, bool*, Time*>;
  std::string_view key;
  Target target;
};

// Fills the fields from obj. Each member of obj, in order, goes to the field with exactly its
// name, else to the first field whose name matches it without regard to case; later members
// overwrite earlier ones. On a type error the targets may be partly written: decode into a
// scratch record and keep it only on success.
Result<> decodeFields(const boost::json::object& obj, std::span<const JSONField> fields);

// Finds a member whose name matches key without regard to case; the last such member wins,
// as it would when decoding into a field.
const boost::json::value* findMember(const boost::json::object& obj, std::string_view key);

// The string at exactly key; "" when it is absent or not a string. For messages whose names
// are matched to the letter (the relay's envelopes, provenance blocks).
std::string exactString(const boost::json::object& obj, std::string_view key);

// A number as a signed 64-bit integer: fractions truncated toward zero, out-of-range values
// saturated, NaN and anything that is not a number 0; null gives 0 too.
int64_t truncatedInt64(const boost::json::value* v);

// The object that text holds (parsed by parseJSON), or nullopt for any other text.
std::optional<boost::json::object> parseJSONObject(std::string_view text);

// JSON kind name for error texts ("number", "string", ...).
std::string_view jsonKindName(const boost::json::value& v);

}  // namespace velorand
