// Command-line flags in the form the agent's operators know: -name value, -name=value,
// --name, boolean flags alone or with =true/false, parsing stops at the first non-flag, and
// -h/-help print the usage.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace velorand {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void addString(std::string name, std::string* target, std::string def, std::string help);
  void addBool(std::string name, bool* target, bool def, std::string help);
  void addInt(std::string name, int64_t* target, int64_t def, std::string help);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;                 // for Outcome::Error, e.g. "flag provided but not defined: -x"
    std::vector<std::string> rest;     // arguments after the flags
    std::vector<std::string> given;    // names of the flags on the command line, in order
  };
  ParseResult parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and every flag, sorted by name, with its help text and default.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::variant<std::string*, bool*, int64_t*> target;
    std::string defText;
  };
  Result<> set(Flag& f, std::string_view value);
  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace velorand
