#include "cloud/mesh_tuning.h"

#include "base/strings.h"

namespace velorand {
namespace {

double clampF(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;  // NaN compares neither below nor above
}

int64_t clampI(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

MeshTuning MeshTuning::Sanitize() const {
  MeshTuning t = *this;
  t.EgressHysteresisMargin = clampF(t.EgressHysteresisMargin, 0, 1);
  t.EgressMinTenureSec = clampF(t.EgressMinTenureSec, 0, 3600);
  t.EgressFailoverTimeoutSec = clampF(t.EgressFailoverTimeoutSec, 1, 3600);
  t.Weights.HopCost = clampF(t.Weights.HopCost, 0, 100);
  t.Weights.Battery = clampF(t.Weights.Battery, 0, 100);
  t.Weights.Thermal = clampF(t.Weights.Thermal, 0, 100);
  t.Weights.UplinkQuality = clampF(t.Weights.UplinkQuality, 0, 100);
  t.EgressMinBatteryPct = clampF(t.EgressMinBatteryPct, 0, 100);
  t.CatalogGossipTtlSec = clampF(t.CatalogGossipTtlSec, 1, 3600);
  t.CatalogHopLimit = clampI(t.CatalogHopLimit, 1, 255);
  t.ReAdvertiseDebounceMs = clampI(t.ReAdvertiseDebounceMs, 0, 60000);
  t.MaxSeedingSlots = clampI(t.MaxSeedingSlots, 1, 100);
  return t;
}

void writeMeshTuning(JsonWriter& w, const MeshTuning& t) {
  w.beginObject()
      .field("egressHysteresisMargin", t.EgressHysteresisMargin)
      .field("egressMinTenureSec", t.EgressMinTenureSec)
      .field("egressFailoverTimeoutSec", t.EgressFailoverTimeoutSec)
      .key("egressMetricWeights")
      .beginObject()
      .field("hopCost", t.Weights.HopCost)
      .field("battery", t.Weights.Battery)
      .field("thermal", t.Weights.Thermal)
      .field("uplinkQuality", t.Weights.UplinkQuality)
      .endObject()
      .field("egressMinBatteryPct", t.EgressMinBatteryPct)
      .field("catalogGossipTtlSec", t.CatalogGossipTtlSec)
      .field("catalogHopLimit", t.CatalogHopLimit)
      .field("reAdvertiseDebounceMs", t.ReAdvertiseDebounceMs)
      .field("previewPushIntervalSec", t.PreviewPushIntervalSec)
      .field("maxSeedingSlots", t.MaxSeedingSlots)
      .endObject();
}

MeshTuning LoadMeshTuningFromEnv(const EnvLookup& env) {
  MeshTuning t;
  auto f = [&](const char* name, double& field) {
    auto v = env(name);
    if (!v || v->empty()) return;
    if (auto d = parseGoFloat(*v)) field = *d;
  };
  auto i = [&](const char* name, int64_t& field) {
    auto v = env(name);
    if (!v || v->empty()) return;
    if (auto n = parseDecimalInt(*v)) field = *n;
  };
  f("VELORAND_TUNING_EGRESS_HYSTERESIS_MARGIN", t.EgressHysteresisMargin);
  f("VELORAND_TUNING_EGRESS_MIN_TENURE_SEC", t.EgressMinTenureSec);
  f("VELORAND_TUNING_EGRESS_FAILOVER_TIMEOUT_SEC", t.EgressFailoverTimeoutSec);
  f("VELORAND_TUNING_EGRESS_WEIGHT_HOPCOST", t.Weights.HopCost);
  f("VELORAND_TUNING_EGRESS_WEIGHT_BATTERY", t.Weights.Battery);
  f("VELORAND_TUNING_EGRESS_WEIGHT_THERMAL", t.Weights.Thermal);
  f("VELORAND_TUNING_EGRESS_WEIGHT_UPLINK", t.Weights.UplinkQuality);
  f("VELORAND_TUNING_EGRESS_MIN_BATTERY_PCT", t.EgressMinBatteryPct);
  f("VELORAND_TUNING_CATALOG_GOSSIP_TTL_SEC", t.CatalogGossipTtlSec);
  i("VELORAND_TUNING_CATALOG_HOP_LIMIT", t.CatalogHopLimit);
  i("VELORAND_TUNING_READVERTISE_DEBOUNCE_MS", t.ReAdvertiseDebounceMs);
  f("VELORAND_TUNING_PREVIEW_PUSH_INTERVAL_SEC", t.PreviewPushIntervalSec);
  i("VELORAND_TUNING_MAX_SEEDING_SLOTS", t.MaxSeedingSlots);
  return t.Sanitize();
}

MeshTuning LoadMeshTuningFromEnv() { return LoadMeshTuningFromEnv([](const char* n) { return getEnv(n); }); }

}  // namespace velorand
