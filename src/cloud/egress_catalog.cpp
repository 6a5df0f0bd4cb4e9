#include "cloud/egress_catalog.h"

#include <algorithm>
#include <cmath>

#include "base/json_writer.h"
#include "crypto/provenance.h"

namespace velorand {

namespace {

constexpr std::string_view kNodePresencePrefix = "node:";

// The tuning value truncated to whole seconds. Out-of-range values saturate; NaN (which the
// sanitiser lets through) allows no age at all, so only never-stamped records remain.
Duration maxCatalogAge(double ttlSec) {
  if (std::isnan(ttlSec)) return Duration::zero();
  double whole = std::trunc(ttlSec);
  constexpr double kMaxSec = 9.2e9;  // keeps the nanosecond count inside 64 bits
  whole = std::clamp(whole, -kMaxSec, kMaxSec);
  return std::chrono::seconds(static_cast<int64_t>(whole));
}

}  // namespace

int64_t unixMillis(Time t) { return t.unixSec() * 1000 + t.nanos() / 1'000'000; }

EgressCatalog buildEgressCatalog(const std::vector<Stream>& streams, const MeshTuning& tuning, bool eligible,
                                 MonoTime now) {
  EgressCatalog out;
  if (!eligible) return out;
  const Duration maxAge = maxCatalogAge(tuning.catalogGossipTTLSec);
  for (const auto& s : streams) {
    if (s.cloudOrigin) continue;  // never echo cloud streams back to the cloud
    if (s.id.starts_with(kNodePresencePrefix)) continue;
    if (s.seenMono != MonoTime{} && now - s.seenMono > maxAge) continue;
    out.push_back({.id = s.id, .sourceNode = s.sourceNode, .status = s.status, .lat = s.lat, .lon = s.lon});
  }
  std::sort(out.begin(), out.end(), [](const EgressAdvert& a, const EgressAdvert& b) { return a.id < b.id; });
  return out;
}

std::string buildAdvertisePayload(const std::string& originPeerID, const EgressCatalog& catalog,
                                  const ProducerIdentity* identity, int64_t issuedAtMs) {
  std::optional<Prov> prov;
  if (identity) {
    std::vector<std::string> ids;
    ids.reserve(catalog.size());
    for (const auto& a : catalog) ids.push_back(a.id);
    prov = buildProv(*identity, issuedAtMs, ids);
  }
  // Keys in ascending byte order, as every map-built object on the wire.
  JSONWriter w;
  w.beginObject().field("originatingPeerId", originPeerID);
  if (prov) writeJSON(w.key("prov"), *prov);
  w.key("streams").beginArray();
  for (const auto& a : catalog) {
    w.beginObject()
        .field("ID", a.id)
        .field("Status", a.status.empty() ? std::string_view("Active") : std::string_view(a.status))
        .field("channel", "general")
        .field("id", a.id)
        .field("sourceNode", a.sourceNode)
        .field("streamKey", a.id)
        .endObject();
  }
  w.endArray().field("type", "advertiseStreams").endObject();
  return w.take();
}

}  // namespace velorand
