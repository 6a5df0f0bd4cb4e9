#include "agent/memory_budget.h"

#include <algorithm>

namespace velorand {

namespace {

// Shares in 48ths of the budget: at 24 MiB, half a MiB each.
constexpr size_t kHTTPBodies = 8, kTLS = 6, kP2pPartial = 6, kP2pBuffered = 6, kP2pQueued = 4, kGossipQueues = 6,
                 kGossipCache = 3, kRegistry = 6, kCotFragments = 3;
static_assert(kHTTPBodies + kTLS + kP2pPartial + kP2pBuffered + kP2pQueued + kGossipQueues + kGossipCache +
                  kRegistry + kCotFragments ==
              48);

// The least any share is given: what one largest item needs (a 64 KiB body, RPC or datagram)
// with room to spare.
constexpr size_t kFloor = 256 << 10;

}  // namespace

size_t MemoryShares::total() const {
  return httpBodies + tlsSessions * kTLSSessionBytes + p2pPartial + p2pBuffered +
         p2pQueuedPerConnection * kP2pConnections + gossipQueues + gossipCache + registryRemote + cotFragments;
}

MemoryShares memorySharesOf(size_t bytes) {
  const auto share = [&](size_t parts) { return std::max(kFloor, bytes / 48 * parts); };
  const auto perClient = [](size_t total) { return std::max(kFloor / 2, total / 4); };
  MemoryShares s;
  s.httpBodies = share(kHTTPBodies);
  s.httpBodiesPerClient = perClient(s.httpBodies);
  s.tlsSessions = std::max<size_t>(4, bytes / 48 * kTLS / kTLSSessionBytes);
  s.tlsSessionsPerClient = std::max<size_t>(2, s.tlsSessions / 8);
  s.p2pPartial = share(kP2pPartial);
  s.p2pPartialPerAddress = perClient(s.p2pPartial);
  s.p2pBuffered = share(kP2pBuffered);
  s.p2pBufferedPerAddress = perClient(s.p2pBuffered);
  // Answers and control frames are small; a few KiB keep a slow but live peer going.
  s.p2pQueuedPerConnection = std::max<size_t>(8 << 10, bytes / 48 * kP2pQueued / kP2pConnections);
  s.gossipQueues = share(kGossipQueues);
  s.gossipCache = share(kGossipCache);
  s.registryRemote = share(kRegistry);
  s.cotFragments = share(kCotFragments);
  s.cotFragmentsPerSource = perClient(s.cotFragments);
  return s;
}

}  // namespace velorand
