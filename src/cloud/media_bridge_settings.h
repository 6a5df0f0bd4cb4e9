// Where cloud viewers' media comes from and how their connections reach this node, as the
// configuration pass settles them from the environment. Plain values, so the agent can carry
// them in a build without the media bridge too.
#pragma once

#include <optional>
#include <string>

namespace velorand {

// TURN for viewer connections: the deployment's relay unless overridden (empty: built-in value).
struct TurnSettings {
  bool disabled = false;  // VELORAND_TURN_DISABLE set to anything: STUN alone
  std::string host;       // VELORAND_TURN_HOST
  std::string user;       // VELORAND_TURN_USER
  std::string pass;       // VELORAND_TURN_PASS
};

struct MediaBridgeSettings {
  std::string whepBase;  // VELORAND_EGRESS_WHEP_BASE: the media server's WHEP endpoints
  std::string testIVF;   // VELORAND_EGRESS_TEST_IVF: a looping test clip when there is no WHEP base
  TurnSettings turn;
  bool debugSignal = false;  // VELORAND_DEBUG_SIGNAL=1: every signalling step is logged
};

}  // namespace velorand
