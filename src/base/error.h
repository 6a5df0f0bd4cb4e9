// Errors are values: every fallible operation returns Result<T>, whose error carries the
// text that ends up in logs and API answers. Wrapping keeps Go-style "prefix: cause" texts.
#pragma once

#include <cctype>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velorand {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  explicit Error(const char* t) : text(t) {}

  // "prefix: cause", the form every wrapping error takes.
  Error wrap(std::string_view prefix) const {
    std::string out(prefix);
    out += ": ";
    out += text;
    return Error(std::move(out));
  }
  const std::string& what() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// A system error's text as Go's syscall errors read: strerror's, starting in lower case
// ("no such file or directory").
inline std::string errnoText(int err) {
  std::string e = std::strerror(err);
  if (!e.empty()) e[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(e[0])));
  return e;
}

}  // namespace velorand
