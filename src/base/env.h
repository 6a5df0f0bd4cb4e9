// The process environment as a seam: code that reads settings from the environment takes an
// EnvLookup, so tests hand it a table instead of changing the real environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velorand {

// The variable's value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The real environment.
EnvLookup processEnv();

}  // namespace velorand
