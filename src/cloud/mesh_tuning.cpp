/*
 * Builds the tuning values from defaults and environment variables and writes them out as JSON.
 * loadMeshTuningFromEnv starts from the defaults in the struct, replaces those whose variable
 * parses, and passes the result through sanitize(), which pulls numbers into range instead of
 * rejecting them. Nothing here reports an error: bad text leaves the default and an out-of-range
 * number becomes the nearest bound.
 */
#include "cloud/mesh_tuning.h"

#include "base/strings.h"

namespace velorand {
namespace {

// Infinities end up at a bound. NaN passes through, so code that reads a clamped float must still
// cope with it.
double clampF(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;  // NaN compares neither below nor above
}

int64_t clampI(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Works on a copy and leaves the object itself unchanged. Some lower bounds are 1, so a timeout of
// 0.5 becomes 1, not 0.
MeshTuning MeshTuning::sanitize() const {
  MeshTuning t = *this;
  t.egressHysteresisMargin = clampF(t.egressHysteresisMargin, 0, 1);
  t.egressMinTenureSec = clampF(t.egressMinTenureSec, 0, 3600);
  t.egressFailoverTimeoutSec = clampF(t.egressFailoverTimeoutSec, 1, 3600);
  t.weights.hopCost = clampF(t.weights.hopCost, 0, 100);
  t.weights.battery = clampF(t.weights.battery, 0, 100);
  t.weights.thermal = clampF(t.weights.thermal, 0, 100);
  t.weights.uplinkQuality = clampF(t.weights.uplinkQuality, 0, 100);
  t.egressMinBatteryPct = clampF(t.egressMinBatteryPct, 0, 100);
  t.catalogGossipTTLSec = clampF(t.catalogGossipTTLSec, 1, 3600);
  t.catalogHopLimit = clampI(t.catalogHopLimit, 1, 255);
  t.reAdvertiseDebounceMs = clampI(t.reAdvertiseDebounceMs, 0, 60000);
  t.maxSeedingSlots = clampI(t.maxSeedingSlots, 1, 100);
  return t;
}

// Keys come out in the order of these calls, and the four weights form a nested object. Key names
// are separate from field names: catalogGossipTTLSec is written as "catalogGossipTtlSec".
void writeMeshTuning(JSONWriter& w, const MeshTuning& t) {
  w.beginObject()
      .field("egressHysteresisMargin", t.egressHysteresisMargin)
      .field("egressMinTenureSec", t.egressMinTenureSec)
      .field("egressFailoverTimeoutSec", t.egressFailoverTimeoutSec)
      .key("egressMetricWeights")
      .beginObject()
      .field("hopCost", t.weights.hopCost)
      .field("battery", t.weights.battery)
      .field("thermal", t.weights.thermal)
      .field("uplinkQuality", t.weights.uplinkQuality)
      .endObject()
      .field("egressMinBatteryPct", t.egressMinBatteryPct)
      .field("catalogGossipTtlSec", t.catalogGossipTTLSec)
      .field("catalogHopLimit", t.catalogHopLimit)
      .field("reAdvertiseDebounceMs", t.reAdvertiseDebounceMs)
      .field("previewPushIntervalSec", t.previewPushIntervalSec)
      .field("maxSeedingSlots", t.maxSeedingSlots)
      .endObject();
}

MeshTuning loadMeshTuningFromEnv(const EnvLookup& env) {
  MeshTuning t;
  // Unset, empty and unparsable values all leave the field at its default.
  auto f = [&](const char* name, double& field) {
    auto v = env(name);
    if (!v || v->empty()) return;
    if (auto d = parseGoFloat(*v)) field = *d;
  };
  // The whole text must be a decimal integer that fits: "8.5" keeps the default hop limit of 8,
  // while "300" parses and is later clamped to 255.
  auto i = [&](const char* name, int64_t& field) {
    auto v = env(name);
    if (!v || v->empty()) return;
    if (auto n = parseDecimalInt(*v)) field = *n;
  };
  f("VELORAND_TUNING_EGRESS_HYSTERESIS_MARGIN", t.egressHysteresisMargin);
  f("VELORAND_TUNING_EGRESS_MIN_TENURE_SEC", t.egressMinTenureSec);
  f("VELORAND_TUNING_EGRESS_FAILOVER_TIMEOUT_SEC", t.egressFailoverTimeoutSec);
  f("VELORAND_TUNING_EGRESS_WEIGHT_HOPCOST", t.weights.hopCost);
  f("VELORAND_TUNING_EGRESS_WEIGHT_BATTERY", t.weights.battery);
  f("VELORAND_TUNING_EGRESS_WEIGHT_THERMAL", t.weights.thermal);
  f("VELORAND_TUNING_EGRESS_WEIGHT_UPLINK", t.weights.uplinkQuality);
  f("VELORAND_TUNING_EGRESS_MIN_BATTERY_PCT", t.egressMinBatteryPct);
  f("VELORAND_TUNING_CATALOG_GOSSIP_TTL_SEC", t.catalogGossipTTLSec);
  i("VELORAND_TUNING_CATALOG_HOP_LIMIT", t.catalogHopLimit);
  i("VELORAND_TUNING_READVERTISE_DEBOUNCE_MS", t.reAdvertiseDebounceMs);
  f("VELORAND_TUNING_PREVIEW_PUSH_INTERVAL_SEC", t.previewPushIntervalSec);
  i("VELORAND_TUNING_MAX_SEEDING_SLOTS", t.maxSeedingSlots);
  // Clamping comes last so that it sees the overridden values.
  return t.sanitize();
}


}  // namespace velorand
