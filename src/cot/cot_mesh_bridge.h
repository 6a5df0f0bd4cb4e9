// The mesh-cloud CoT bridge: carries ATAK events between the mesh's CoT multicast group and the
// cloud signalling network, in both directions, only while this node is the cloud egress.
// Every event is admitted once (deduplicated by uid and time), control traffic and the
// system's own events are never bridged, and events from the cloud must carry a valid
// producer signature.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/object.hpp>

#include "base/env.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/threads.h"
#include "base/time.h"
#include "cot/bounded_seen.h"
#include "cot/cot_header.h"
#include "cot/mesh_capture.h"
#include "cot/takproto.h"
#include "crypto/producer_identity.h"
#include "crypto/provenance.h"

namespace velorand {

// Sends one CoT event text somewhere (the cloud, or the mesh group).
using CotSender = std::function<Result<>(const std::string& cot)>;
// Checks the provenance object of an inbound relay (nullptr: none) against the event digest.
using CotProvVerifier = std::function<bool(const boost::json::object* prov, const std::string& digest, int64_t nowMs)>;

inline constexpr size_t kCotMaxEventBytes = 131072;
inline constexpr size_t kCotSeenCapacity = 4096;
inline constexpr int64_t kCotProvMaxSkewMs = 300000;

// The verdict of one pass through the bridge.
namespace cotverdict {
inline constexpr std::string_view kUp = "up", kDown = "down", kNotCot = "not-cot", kNotEgress = "not-egress",
                                  kNoBackbone = "no-backbone", kTooLarge = "too-large", kControl = "control",
                                  kOwnMarker = "own-marker", kStale = "stale", kSeen = "seen",
                                  kProvenance = "provenance", kSendFailed = "send-failed";
}

// Answers "is this node the egress?" from a probe run at most once per period (15 s for the
// bridge); the probe runs an outside command, so traffic must not drive it.
class EgressEligibility {
 public:
  EgressEligibility(std::function<bool()> probe, const Clock& clock, Duration period = std::chrono::seconds(15))
      : probe_(std::move(probe)), clock_(clock), period_(period) {}
  bool operator()();

 private:
  std::mutex mu_;
  std::function<bool()> probe_;
  const Clock& clock_;
  Duration period_;
  bool answer_ = false;
  std::optional<MonoTime> last_;
};

class CotMeshBridge {
 public:
  struct Deps {
    const Env* env = &Env::system();  // its clock dates relays
    std::function<bool()> eligible;  // egress check, already cached
    CotSender toMesh;
    CotProvVerifier verify;  // verifyCotProv in production
    size_t seenCap = kCotSeenCapacity;
  };
  explicit CotMeshBridge(Deps deps);

  // Attaches the cloud sender (on each signalling connection) or detaches it (empty function,
  // before the connection closes).
  void setCloud(CotSender toCloud);

  // One datagram heard on the mesh.
  std::string_view onMesh(std::string_view datagram);
  // One inbound "cotRelay": the event text and its "prov" object (nullptr when absent).
  std::string_view onCloud(const std::string& cot, const boost::json::object* prov);

 private:
  struct Admission {
    CotHeader header;
    std::string_view verdict;  // empty: admitted
  };
  Admission admit(const std::string& text);  // mu_ held

  std::mutex mu_;  // held across the egress check, the seen set and the send, both directions
  BoundedSeen seen_;
  const Clock& clock_;
  std::function<bool()> eligible_;
  CotSender toCloud_;
  CotSender toMesh_;
  CotProvVerifier verify_;
};

bool verifyCotProv(const boost::json::object* prov, const std::string& digest, int64_t nowMs);

// The "cotRelay" payload: {"cot":..,"prov":{..},"type":"cotRelay"}; prov left out without an
// identity or when signing fails.
struct CotRelayPayload {
  std::string cot;
  std::optional<Prov> prov;
  std::string type = "cotRelay";
};
CotRelayPayload buildCotRelayPayload(const std::string& cot, const ProducerIdentity* id, int64_t nowMs);
std::string toJSON(const CotRelayPayload& p);

struct MeshInterface {
  std::string name;
  unsigned index = 0;
};
// The named interface (empty: "br-ahwlan"); nullopt when no interface of that name exists.
std::optional<MeshInterface> meshInterface(const std::string& name);

struct CotMeshBridgeOptions {
  const Env* env = &Env::system();  // its clock paces the egress check and dates relays
  std::string interfaceName;  // the mesh bridge (VELORAND_COT_MESH_IF); empty: "br-ahwlan"
  // Interface to use instead of looking interfaceName up; for tests and special set-ups.
  std::optional<std::optional<MeshInterface>> iface;
  std::string group = "239.2.3.1";
  uint16_t port = 6969;
  Duration eligibilityPeriod = std::chrono::seconds(15);
  Ipv4Reassembler::Limits reassembly;  // of the packet-capture path
};

// The started bridge with its sockets and threads. Destroying it stops the threads (as the
// process stop signal does) and closes the sockets.
class RunningCotMeshBridge {
 public:
  CotMeshBridge& bridge() { return *bridge_; }
  // "udp" or "packet capture (udp 6969 is taken: ...)".
  const std::string& mode() const { return mode_; }
  ~RunningCotMeshBridge();

 private:
  friend Result<std::unique_ptr<RunningCotMeshBridge>> startCotMeshBridge(std::stop_token, std::function<bool()>,
                                                                          CotMeshBridgeOptions);
  RunningCotMeshBridge() = default;
  struct SendSocket {
    std::mutex mu;
    Fd fd;
  };
  std::shared_ptr<SendSocket> send_;
  std::unique_ptr<EgressEligibility> eligibility_;
  std::unique_ptr<CotMeshBridge> bridge_;
  std::string mode_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  Thread reader_;  // UDP reader or packet capture; declared last, so it stops first
};

// Opens the mesh sender, listens to the group (falling back to packet capture when the port is
// held exclusively), and starts the reader. probe answers whether this node is the egress.
Result<std::unique_ptr<RunningCotMeshBridge>> startCotMeshBridge(std::stop_token stop, std::function<bool()> probe,
                                                                 CotMeshBridgeOptions opts = {});

}  // namespace velorand
