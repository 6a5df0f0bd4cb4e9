/*
 * Checks how tuning values travel from environment variables to the finished struct and its JSON
 * form. Each test hands loadMeshTuningFromEnv a made-up environment through envOf, so the real
 * process environment has no influence. Together they cover the untouched defaults, parsing and
 * clamping one variable at a time, and NaN, which the clamps let through.
 */
#include "cloud/mesh_tuning.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

using testing::envOf;

TEST(Tuning, DefaultsWithoutVariables) {
  MeshTuning t = loadMeshTuningFromEnv(envOf({}));
  JSONWriter w;
  writeMeshTuning(w, t);
  // Compares the whole string, so a changed default, key name or key order fails here.
  // Whole-numbered doubles are expected without a fraction, as in 30 and 1.
  EXPECT_EQ(w.str(),
            R"({"egressHysteresisMargin":0.15,"egressMinTenureSec":30,"egressFailoverTimeoutSec":10,)"
            R"("egressMetricWeights":{"hopCost":1,"battery":0.5,"thermal":0.5,"uplinkQuality":0.5},)"
            R"("egressMinBatteryPct":20,"catalogGossipTtlSec":30,"catalogHopLimit":8,"reAdvertiseDebounceMs":3000,)"
            R"("previewPushIntervalSec":5,"maxSeedingSlots":5})");
}

// Separates two outcomes that are easily confused. A number out of range moves to the nearest
// bound, as 7200 becomes 3600; text that does not parse, such as "0.3x", " 0.3" or an integer too
// large for 64 bits, keeps the default.
TEST(Tuning, VariablesAreParsedAndClamped) {
  struct Case {
    const char* var;
    const char* value;
    // Reads the one field under test. Integer fields are converted to double so that one table
    // serves both kinds; the values expected here are small enough to convert exactly.
    std::function<double(const MeshTuning&)> get;
    double want;
  } cases[] = {
      {"VELORAND_TUNING_EGRESS_HYSTERESIS_MARGIN", "1.5", [](auto& t) { return t.egressHysteresisMargin; }, 1},
      {"VELORAND_TUNING_EGRESS_HYSTERESIS_MARGIN", "-0.2", [](auto& t) { return t.egressHysteresisMargin; }, 0},
      {"VELORAND_TUNING_EGRESS_HYSTERESIS_MARGIN", "0.3x", [](auto& t) { return t.egressHysteresisMargin; }, 0.15},
      {"VELORAND_TUNING_EGRESS_HYSTERESIS_MARGIN", " 0.3", [](auto& t) { return t.egressHysteresisMargin; }, 0.15},
      {"VELORAND_TUNING_EGRESS_HYSTERESIS_MARGIN", "1", [](auto& t) { return t.egressHysteresisMargin; }, 1},
      {"VELORAND_TUNING_EGRESS_FAILOVER_TIMEOUT_SEC", "0.5", [](auto& t) { return t.egressFailoverTimeoutSec; }, 1},
      {"VELORAND_TUNING_CATALOG_GOSSIP_TTL_SEC", "0", [](auto& t) { return t.catalogGossipTTLSec; }, 1},
      {"VELORAND_TUNING_CATALOG_GOSSIP_TTL_SEC", "7200", [](auto& t) { return t.catalogGossipTTLSec; }, 3600},
      {"VELORAND_TUNING_CATALOG_GOSSIP_TTL_SEC", "2e1", [](auto& t) { return t.catalogGossipTTLSec; }, 20},
      {"VELORAND_TUNING_CATALOG_HOP_LIMIT", "0", [](auto& t) { return double(t.catalogHopLimit); }, 1},
      {"VELORAND_TUNING_CATALOG_HOP_LIMIT", "300", [](auto& t) { return double(t.catalogHopLimit); }, 255},
      {"VELORAND_TUNING_CATALOG_HOP_LIMIT", "8.5", [](auto& t) { return double(t.catalogHopLimit); }, 8},
      {"VELORAND_TUNING_CATALOG_HOP_LIMIT", "99999999999999999999", [](auto& t) { return double(t.catalogHopLimit); }, 8},
      {"VELORAND_TUNING_READVERTISE_DEBOUNCE_MS", "-5", [](auto& t) { return double(t.reAdvertiseDebounceMs); }, 0},
      {"VELORAND_TUNING_READVERTISE_DEBOUNCE_MS", "90000", [](auto& t) { return double(t.reAdvertiseDebounceMs); }, 60000},
      {"VELORAND_TUNING_MAX_SEEDING_SLOTS", "1000", [](auto& t) { return double(t.maxSeedingSlots); }, 100},
      {"VELORAND_TUNING_MAX_SEEDING_SLOTS", "-1", [](auto& t) { return double(t.maxSeedingSlots); }, 1},
      {"VELORAND_TUNING_EGRESS_WEIGHT_BATTERY", "inf", [](auto& t) { return t.weights.battery; }, 100},
      {"VELORAND_TUNING_EGRESS_WEIGHT_UPLINK", "-Infinity", [](auto& t) { return t.weights.uplinkQuality; }, 0},
      {"VELORAND_TUNING_EGRESS_MIN_BATTERY_PCT", "", [](auto& t) { return t.egressMinBatteryPct; }, 20},
  };
  for (const auto& c : cases) {
    // A fresh struct with a single variable set, so no case can affect another.
    MeshTuning t = loadMeshTuningFromEnv(envOf({{c.var, c.value}}));
    EXPECT_EQ(c.get(t), c.want) << c.var << "=" << c.value;
  }
}

// NaN needs a test of its own because it compares unequal to itself and could not pass the
// EXPECT_EQ in the table above.
TEST(Tuning, NaNSurvivesSanitize) {
  MeshTuning t = loadMeshTuningFromEnv(envOf({{"VELORAND_TUNING_EGRESS_WEIGHT_THERMAL", "nan"}}));
  EXPECT_TRUE(std::isnan(t.weights.thermal));
  // A neighbouring weight keeps its default, so the NaN stays confined to its own field.
  EXPECT_EQ(t.weights.hopCost, 1.0);
}

}  // namespace
}  // namespace velorand
