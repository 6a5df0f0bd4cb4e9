// The catalog a cloud egress node publishes: which registry streams become entries, and the
// "advertiseStreams" payload (optionally signed) that carries them to cloud viewers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/mesh_tuning.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/producer_identity.h"
#include "registry/stream.h"

namespace velorand {

struct EgressAdvert {
  std::string id;
  std::string sourceNode;
  std::string status;
  double lat = 0;
  double lon = 0;

  bool operator==(const EgressAdvert&) const = default;
};

using EgressCatalog = std::vector<EgressAdvert>;

// Where catalogs go. An empty catalog withdraws the node's streams.
class CloudPublisher {
 public:
  virtual ~CloudPublisher() = default;
  virtual Result<> advertise(const std::string& network, const EgressCatalog& catalog) = 0;
};

// Entries for every advertisable stream of the snapshot, sorted by ID; empty when not eligible.
// Cloud-origin streams, node presence records ("node:" ids) and streams stored more than
// catalogGossipTTLSec (whole seconds) before now, on the monotonic clock, are left out.
EgressCatalog buildEgressCatalog(const std::vector<Stream>& streams, const MeshTuning& tuning, bool eligible,
                                 MonoTime now);

// The "advertiseStreams" payload as JSON text, with a "prov" object when identity is given
// and signing works.
std::string buildAdvertisePayload(const std::string& originPeerID, const EgressCatalog& catalog,
                                  const ProducerIdentity* identity, int64_t issuedAtMs);

// Milliseconds since the Unix epoch.
int64_t unixMillis(Time t);

}  // namespace velorand
