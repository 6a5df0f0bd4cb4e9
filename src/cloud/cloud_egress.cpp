/*
 * Probes whether the node can act as egress and publishes a catalog of its streams while it can.
 * run calls tick once per period; tick asks the probe, builds a catalog from a registry snapshot
 * and compares it with the last one handed to the publisher. An eligible node sends on a change or
 * after kRefresh, and one that loses eligibility withdraws with an empty catalog. The remembered
 * state has no lock, so ticks must not overlap.
 */
#include "cloud/cloud_egress.h"

#include "base/periodic.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace velorand {

bool egressEligible(std::string_view gwOutput, bool designated, const std::function<bool()>& reachable) {
  // The cheap text test comes first, so a node that is neither server nor designated never runs
  // the reachability check.
  if (!designated && gwOutput.find("server") == std::string_view::npos) return false;
  return reachable();
}

bool internetReachable(const GatewayProbeConfig& cfg) {
  return cfg.env->run({cfg.ping, "-c", "1", "-W", "2", "8.8.8.8"}, RunOptions{.timeout = cfg.pingTimeout}, nullptr)
      .has_value();
}

bool gatewayProbeReal(const GatewayProbeConfig& cfg) {
  if (cfg.forceGateway) return true;
  std::string out;
  // A tool that cannot run gives no output; one that fails still has its output looked at.
  RunResult partial;
  if (auto r = cfg.env->run({cfg.batctl, "gw"}, RunOptions{.timeout = cfg.batctlTimeout}, &partial)) out = r->output;
  else out = partial.output;
  return egressEligible(out, cfg.designated, [&] { return internetReachable(cfg); });
}


Duration electionPeriod(const MeshTuning& tuning) {
  if (tuning.reAdvertiseDebounceMs <= 0) return std::chrono::seconds(3);
  return std::chrono::milliseconds(tuning.reAdvertiseDebounceMs);
}

CloudEgressBridge::CloudEgressBridge(StreamRegistry& registry, CloudPublisher& publisher, std::function<bool()> probe,
                                     std::string network, MeshTuning tuning, const Clock& clock)
    : registry_(registry),
      publisher_(publisher),
      probe_(std::move(probe)),
      network_(std::move(network)),
      tuning_(tuning),
      clock_(clock) {}

void CloudEgressBridge::run(std::stop_token st) {
  runPeriodic(st, electionPeriod(tuning_), [&] { tick(clock_.monotonic()); });
}

bool CloudEgressBridge::tick(MonoTime now) {
  const bool eligible = probe_ && probe_();
  EgressCatalog catalog = buildEgressCatalog(registry_.snapshot(), tuning_, eligible, now);
  if (eligible) {
    wasEgress_ = true;
    started_ = true;
    if (catalog == lastCatalog_) {
      // An empty catalog is not refreshed: on a first tick without streams it equals the initial
      // lastCatalog_, and nothing is sent.
      if (catalog.empty()) return false;
      if (now - lastAdvertisedAt_ < kRefresh) return false;
    }
    lastCatalog_ = catalog;
    lastAdvertisedAt_ = now;
    (void)publisher_.advertise(network_, catalog);  // a failed send goes out again on change or refresh
    return true;
  }
  if (wasEgress_ || !started_) {
    wasEgress_ = false;
    started_ = true;
    if (!lastCatalog_.empty()) {
      // With the memory cleared, the same streams count as a change if eligibility returns, and go
      // out at once without waiting for kRefresh.
      lastCatalog_.clear();
      (void)publisher_.advertise(network_, EgressCatalog{});
      return true;
    }
    return false;
  }
  wasEgress_ = false;
  started_ = true;
  return false;
}

}  // namespace velorand
