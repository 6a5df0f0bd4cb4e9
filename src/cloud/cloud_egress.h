// Deciding whether this node is the mesh's cloud egress right now (batman-adv gateway mode plus
// an internet reachability check), and the election loop that keeps the cloud's copy of the
// catalog current while the node is eligible and withdraws it when it stops being so.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cloud/mesh_tuning.h"
#include "base/env.h"
#include "base/time.h"
#include "cloud/egress_catalog.h"
#include "registry/stream_registry.h"

namespace velorand {

struct GatewayProbeConfig {
  std::string batctl = "batctl";  // the start-up option
  std::string ping = "ping";
  Duration batctlTimeout = std::chrono::seconds(5);
  Duration pingTimeout = std::chrono::seconds(5);  // ping itself waits at most 2 s for the echo
  bool forceGateway = false;  // VELORAND_FORCE_GATEWAY=1: eligible without asking anything
  bool designated = false;    // VELORAND_EGRESS_DESIGNATED=1: the gateway mode is waived
  const Env* env = &Env::system();  // batctl and ping run through it
};

// forceGateway: always; else egressEligible over "batctl gw", designated as configured.
bool gatewayProbeReal(const GatewayProbeConfig& cfg = {});

// Gateway mode "server" (anywhere in the output) or designated, and then reachable().
bool egressEligible(std::string_view gwOutput, bool designated, const std::function<bool()>& reachable);

// One echo request to 8.8.8.8 with ping, answered within 2 s.
bool internetReachable(const GatewayProbeConfig& cfg);

// The election loop's period: reAdvertiseDebounceMs, or 3 s when that is not positive.
Duration electionPeriod(const MeshTuning& tuning);

// One per signalling connection; all of it runs on the election thread.
class CloudEgressBridge {
 public:
  // An unchanged, non-empty catalog goes out again after this long.
  static constexpr Duration kRefresh = std::chrono::seconds(15);

  CloudEgressBridge(StreamRegistry& registry, CloudPublisher& publisher, std::function<bool()> probe,
                    std::string network, MeshTuning tuning, const Clock& clock = systemClock());

  // Ticks every electionPeriod until the stop signal; the first tick comes one period in.
  void run(std::stop_token st);
  // Whether a catalog (or a withdrawal) went to the publisher.
  bool tick(MonoTime now);

 private:
  StreamRegistry& registry_;
  CloudPublisher& publisher_;
  std::function<bool()> probe_;
  std::string network_;
  MeshTuning tuning_;
  const Clock& clock_;
  EgressCatalog lastCatalog_;
  MonoTime lastAdvertisedAt_;
  bool wasEgress_ = false;
  bool started_ = false;
};

}  // namespace velorand
