// The one figure that bounds what remotes can make the agent hold: the bytes of every buffer
// that the network fills (request bodies, TLS sessions, peer-to-peer data, gossip queues and
// cache, records heard from other nodes, CoT fragments) are shares of it. A router with more
// or less room than the default sets the one figure; every share follows.
#pragma once

#include <cstddef>

namespace velorand {

inline constexpr size_t kDefaultMemoryBudgetMiB = 24;

struct MemoryShares {
  size_t httpBodies = 0, httpBodiesPerClient = 0;
  size_t tlsSessions = 0, tlsSessionsPerClient = 0;  // counts: a session's cost is estimated
  size_t p2pPartial = 0, p2pPartialPerAddress = 0;   // messages in the making
  size_t p2pBuffered = 0, p2pBufferedPerAddress = 0;  // stream data not yet read
  size_t p2pQueuedPerConnection = 0;  // answers and control frames a peer has not taken yet
  size_t gossipQueues = 0;                            // sent and not yet written, all peers
  size_t gossipCache = 0;
  size_t registryRemote = 0;
  size_t cotFragments = 0, cotFragmentsPerSource = 0;

  // What the shares add up to, TLS sessions at their estimated cost.
  size_t total() const;
};

// The gossip host's connections (its default cap), each of which may hold p2pQueuedPerConnection.
inline constexpr size_t kP2pConnections = 64;

// What one TLS session is reckoned to hold (its TLS state and the record buffers of both
// layers; about 80 KiB measured on a 64-bit build, less on 32-bit).
inline constexpr size_t kTLSSessionBytes = 64 << 10;

// The shares of a budget of `bytes`. Each per-client share is a quarter of its total, so that
// at least four clients fill it; counts and shares never fall below what one client needs.
MemoryShares memorySharesOf(size_t bytes);

}  // namespace velorand
