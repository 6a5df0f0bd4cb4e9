// Numeric parameters handed to the cloud egress: built once from defaults overridden by
// VELORAND_TUNING_* variables, forced into fixed bounds, and never changed afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/json_writer.h"

namespace velorand {

struct EgressMetricWeights {
  double HopCost = 1.0;
  double Battery = 0.5;
  double Thermal = 0.5;
  double UplinkQuality = 0.5;
};

struct MeshTuning {
  double EgressHysteresisMargin = 0.15;
  double EgressMinTenureSec = 30;
  double EgressFailoverTimeoutSec = 10;
  EgressMetricWeights Weights;  // "egressMetricWeights"
  double EgressMinBatteryPct = 20;
  double CatalogGossipTtlSec = 30;
  int64_t CatalogHopLimit = 8;
  int64_t ReAdvertiseDebounceMs = 3000;
  double PreviewPushIntervalSec = 5;
  int64_t MaxSeedingSlots = 5;

  // A copy with every field forced into its bounds (NaN floats stay NaN).
  MeshTuning Sanitize() const;
};

void writeMeshTuning(JsonWriter& w, const MeshTuning& t);


// Defaults, overridden by each variable that is set and parses, then sanitised.
MeshTuning LoadMeshTuningFromEnv(const EnvLookup& env);
MeshTuning LoadMeshTuningFromEnv();

}  // namespace velorand
