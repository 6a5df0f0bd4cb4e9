// Errors are values: every fallible operation returns Result<T>, whose error carries the
// text that ends up in logs and API answers. Wrapping keeps Go-style "prefix: cause" texts.
// A caller that acts on the kind of failure asks the code, never the text: texts are for
// people and may be reworded.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velorand {

// The failures some caller handles apart from the rest. Most errors are only reported and
// carry none.
enum class ErrorCode : uint8_t {
  None,
  RangeNotSatisfiable,   // a Range header none of whose ranges lies in the file
  ViewerLimit,           // the media bridge serves the most viewers it may
  ProtocolNotSupported,  // the remote refused every protocol proposed on a stream
  NotCot,                // a gossip envelope that does not open to CoT under our network's key
  NotFound,              // a file read that found no file (ENOENT)
};

struct Error {
  std::string text;
  ErrorCode code = ErrorCode::None;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  explicit Error(const char* t) : text(t) {}
  Error(ErrorCode c, std::string t) : text(std::move(t)), code(c) {}

  // "prefix: cause", the form every wrapping error takes. The cause's code stays: wrapping
  // says where a failure was met, not what it was.
  Error wrap(std::string_view prefix) const {
    std::string out(prefix);
    out += ": ";
    out += text;
    return Error(code, std::move(out));
  }
  bool is(ErrorCode c) const { return code == c; }
  const std::string& what() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(ErrorCode code, std::string text) {
  return std::unexpected(Error(code, std::move(text)));
}

// A system error's text as Go's syscall errors read: strerror's, starting in lower case
// ("no such file or directory").
inline std::string errnoText(int err) {
  std::string e = std::strerror(err);
  if (!e.empty()) e[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(e[0])));
  return e;
}

}  // namespace velorand
