#include "base/env.h"

#include "base/strings.h"

namespace velorand {

EnvLookup processEnv() {
  return [](const char* name) { return getEnv(name); };
}

}  // namespace velorand
