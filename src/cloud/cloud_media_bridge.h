// Serves cloud viewers over WebRTC: one peer connection per viewer and one media source per
// stream, shared by every viewer of that stream. Pulls and the viewers' answers and candidates
// arrive through the signalling client; offers, stream track maps and the node's candidates go
// back through it, sealed. One bridge belongs to one signalling connection: destroying it (the
// client that holds its handlers goes away) closes every viewer connection and releases
// every source, so nothing outlives the connection it was made for.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "cloud/cloud_egress_start.h"
#include "cloud/cloud_pull_server.h"
#include "cloud/cloud_ws_publisher.h"
#include "webrtc/media_source.h"
#include "webrtc/peer_connection.h"

namespace velorand {

// Deployment settings for viewer connections (chosen at build time); VELORAND_TURN_HOST/_USER/_PASS
// override the TURN ones, VELORAND_TURN_DISABLE (any value) leaves TURN out.
extern const char* const kEgressStunHost;
extern const char* const kEgressTurnHost;
extern const char* const kEgressTurnUser;
extern const char* const kEgressTurnPass;

// The ICE servers of a new viewer connection, read from the environment on every call.
std::vector<IceServer> egressICEServers();

class CloudMediaBridge : public std::enable_shared_from_this<CloudMediaBridge> {
 public:
  // Sends one payload (a JSON object) sealed to one connection.
  using Sender = std::function<Result<>(const std::string& target, const std::string& payloadJson)>;

  struct Options {
    std::function<std::vector<IceServer>()> iceServers = egressICEServers;
    // A viewer entry that never connected is dropped after this long (stray payloads,
    // viewers that went away mid-exchange).
    std::chrono::steady_clock::duration strayLimit = std::chrono::seconds(60);
    // A connected viewer that sends no RTCP for this long has gone (killed, unplugged, out of
    // range) and is dropped with everything it held.
    Duration viewerSilenceLimit = std::chrono::seconds(30);
  };

  static std::shared_ptr<CloudMediaBridge> create(std::shared_ptr<WebRTCEngine> engine, std::stop_token ctx,
                                                  std::string selfID, SourceFactory newSource, Sender send,
                                                  Options opts);
  static std::shared_ptr<CloudMediaBridge> create(std::shared_ptr<WebRTCEngine> engine, std::stop_token ctx,
                                                  std::string selfID, SourceFactory newSource, Sender send) {
    return create(std::move(engine), ctx, std::move(selfID), std::move(newSource), std::move(send), Options{});
  }
  ~CloudMediaBridge();
  CloudMediaBridge(const CloudMediaBridge&) = delete;
  CloudMediaBridge& operator=(const CloudMediaBridge&) = delete;

  void ServePull(const std::string& viewer, const std::string& stream);
  void HandleSignal(const std::string& viewer, const boost::json::object& payload);
  // Stops sending, closes every viewer connection and releases every source. Idempotent.
  void Close();

  // For tests and diagnostics.
  size_t viewerCount() const;
  bool hasViewer(const std::string& viewer) const;
  size_t sourceCount() const;

 private:
  struct ViewerSession {
    std::shared_ptr<PeerConnection> pc;
    bool hasTrack = false;
    bool haveRemote = false;
    std::vector<IceCandidateInit> pending;
    // Local candidates gathered before the offer went out wait here, so the viewer never
    // gets a candidate before the offer it belongs to.
    bool offerSent = false;
    std::vector<IceCandidateInit> heldLocal;
    bool everConnected = false;
    std::chrono::steady_clock::time_point created;
  };
  using Entry = std::shared_ptr<ViewerSession>;

  // One stream's source. Dials of one stream are serialised by `dial` (a second viewer waits for
  // the first one's dial and shares it); `src` is guarded by mu_, so a dial never holds up other
  // streams, other viewers' signalling or the WebRTC threads' callbacks.
  struct SourceSlot {
    std::mutex dial;
    std::optional<MediaSource> src;
  };

  CloudMediaBridge(std::shared_ptr<WebRTCEngine> engine, std::stop_token ctx, std::string selfID,
                   SourceFactory newSource, Sender send, Options opts);

  Result<Entry> getOrCreate(const std::string& viewer);
  Result<MediaSource> getSource(const std::string& stream);
  void flushCandidates(const Entry& entry);
  void sendPayload(const std::string& target, const std::string& json);
  void onLocalCandidate(const std::string& viewer, const std::weak_ptr<ViewerSession>& weak,
                        const IceCandidateInit& c);
  void onConnectionState(const std::string& viewer, const std::weak_ptr<ViewerSession>& weak,
                         const std::string& state);

  const std::shared_ptr<WebRTCEngine> engine_;
  const std::stop_token ctx_;
  const std::string selfID_;
  const SourceFactory newSource_;
  const Options opts_;

  std::mutex sendMu_;  // held across a send, so Close waits for one in flight
  Sender send_;

  mutable std::mutex mu_;
  std::map<std::string, Entry> viewers_;
  std::map<std::string, std::shared_ptr<SourceSlot>> sources_;
  bool closed_ = false;
};

// For each pull request: Validate, then ServePull(requester, stream).
PullHandler makeEgressPullHandler(std::shared_ptr<CloudPullServer> pull, std::shared_ptr<CloudMediaBridge> bridge);

// The media half of the pull path, for CloudEgressOptions::media: picks the source factory
// from VELORAND_EGRESS_WHEP_BASE (wrapped with the preparation hook) or
// VELORAND_EGRESS_TEST_IVF, builds a bridge for the connection and installs its handlers.
// The bridge lives as long as the client holds those handlers.
MediaPathInstaller makeMediaPathInstaller(std::shared_ptr<WebRTCEngine> engine, WHEPOptions whep = {});

}  // namespace velorand
