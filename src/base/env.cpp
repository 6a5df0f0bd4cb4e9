/*
 * Supplies the real environment lookup, the fallback to the process-wide audit log, and one shared
 * default Env.
 */
#include "base/env.h"

#include "base/audit.h"
#include "base/strings.h"

namespace velorand {

EnvLookup processEnv() {
  return [](const char* name) { return getEnv(name); };
}

AuditBuffer& Env::auditLog() const { return audit != nullptr ? *audit : globalAudit(); }

const Env& Env::system() {
  static const Env kSystem;
  return kSystem;
}

}  // namespace velorand
