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
  double hopCost = 1.0;
  double battery = 0.5;
  double thermal = 0.5;
  double uplinkQuality = 0.5;
};

struct MeshTuning {
  double egressHysteresisMargin = 0.15;
  double egressMinTenureSec = 30;
  double egressFailoverTimeoutSec = 10;
  EgressMetricWeights weights;  // "egressMetricWeights"
  double egressMinBatteryPct = 20;
  double catalogGossipTTLSec = 30;
  int64_t catalogHopLimit = 8;
  int64_t reAdvertiseDebounceMs = 3000;
  double previewPushIntervalSec = 5;
  int64_t maxSeedingSlots = 5;

  // A copy with every field forced into its bounds (NaN floats stay NaN).
  MeshTuning sanitize() const;
};

void writeMeshTuning(JSONWriter& w, const MeshTuning& t);


// Defaults, overridden by each variable that is set and parses, then sanitised.
MeshTuning loadMeshTuningFromEnv(const EnvLookup& env);

}  // namespace velorand
