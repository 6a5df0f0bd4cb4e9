// Serves cloud viewers over WebRTC: one peer connection per viewer and one media source per
// stream, shared by every viewer of that stream. Pulls and the viewers' answers and candidates
// arrive through the signalling client; offers, stream track maps and the node's candidates go
// back through it, sealed.
//
// The bridge outlives single signalling connections: when one ends, the dials it started are
// cancelled and the viewers that never connected are dropped (nobody can finish their exchange
// any more), but connected viewers keep playing until their own connection fails or closes,
// and sources stay for the viewers of the next connection. Everything network input can grow
// is capped: live viewers, candidates held per viewer, dials at once; entries that never
// connect and sources nobody watches are released on a timer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/env.h"
#include "base/error.h"
#include "base/rare_log.h"
#include "base/threads.h"
#include "base/time.h"
#include "cloud/cloud_egress_start.h"
#include "cloud/cloud_pull_server.h"
#include "cloud/cloud_ws_publisher.h"
#include "cloud/media_bridge_settings.h"
#include "webrtc/media_source.h"
#include "webrtc/peer_connection.h"

namespace velorand {

// The most a viewer's answer and one of its candidates may take (browsers send answers of a few
// KiB and candidate lines of under 200 bytes); larger ones are dropped, not held or parsed.
inline constexpr size_t kMaxViewerSDPBytes = 64 << 10;
inline constexpr size_t kMaxViewerCandidateBytes = 1024;

// Deployment settings for viewer connections (chosen at build time); TurnSettings override the
// TURN ones or leave TURN out.
extern const char* const kEgressStunHost;
extern const char* const kEgressTurnHost;
extern const char* const kEgressTurnUser;
extern const char* const kEgressTurnPass;

// The ICE servers of a new viewer connection: the deployment's STUN server and, unless disabled,
// the TURN relay (each empty setting takes the built-in value).
std::vector<ICEServer> egressICEServers(const TurnSettings& turn);

// A viewer candidate's "sdpMLineIndex": a number truncated to a whole one and clamped into
// 0..65535; nothing for any other value (absent, not a number, not finite).
std::optional<uint16_t> candidateMLineIndex(const boost::json::value* v);

class CloudMediaBridge : public std::enable_shared_from_this<CloudMediaBridge> {
 public:
  // Sends one payload (a JSON object) sealed to one connection.
  using Sender = std::function<Result<>(const std::string& target, const std::string& payloadJSON)>;

  struct Options {
    std::function<std::vector<ICEServer>()> iceServers;  // empty: host candidates alone
    bool debugSignal = false;  // logs every signalling step
    // A viewer entry that never connected is dropped after this long (stray payloads,
    // viewers that went away mid-exchange).
    Duration strayLimit = std::chrono::seconds(60);
    // At the viewer cap, an entry that has not connected within this long gives up its place
    // to a new viewer (an exchange takes a second or two), so forged pulls cannot hold the
    // cap against real viewers for the whole stray limit.
    Duration exchangeLimit = std::chrono::seconds(15);
    // A connected viewer that sends no RTCP for this long has gone (killed, unplugged, out of
    // range) and is dropped with everything it held.
    Duration viewerSilenceLimit = std::chrono::seconds(30);
    // Each viewer is a pipeline of its own with several threads: on a router's 32-bit address
    // space a few dozen is what fits beside everything else.
    size_t maxViewers = 32;
    // Candidates held per viewer, each way, until the exchange lets them through.
    size_t maxHeldCandidates = 64;
    // Streams being dialled at once (each dial is a thread and an upstream connection).
    size_t maxDials = 8;
    // A source no viewer has watched for this long is released (its upstream connection and
    // pipeline with it); the next pull dials again.
    Duration sourceIdleLimit = std::chrono::seconds(30);
    // How often strays and idle sources are looked for.
    Duration sweepPeriod = std::chrono::seconds(5);
    const Env* env = &Env::system();  // its clock ages viewers, exchanges and sources
  };

  // Bound to its first signalling connection (selfID_, send).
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

  // The signalling connection ended: nothing more is sent, its dials are cancelled (without
  // waiting for them) and viewers that never connected are dropped. Connected viewers and
  // sources stay. Does nothing when `connection` is given and is not the current one.
  void connectionEnded(std::optional<uint64_t> connection = std::nullopt);
  // A new signalling connection: ends the current one as connectionEnded does, then sends
  // through send with selfID_ as this node's id. Returns the new connection's number.
  uint64_t rebind(std::string selfID, Sender send);
  uint64_t connection() const;

  // Returns at once: a source that is not live yet is dialled on a thread of its own (one
  // dial per stream; other pulls of it wait for that dial), and the offer follows the dial.
  void servePull(const std::string& viewer, const std::string& stream);
  void handleSignal(const std::string& viewer, const boost::json::object& payload);
  // Drops viewer entries older than the stray limit that never connected and releases sources
  // idle past their limit. The bridge's timer calls it every sweepPeriod.
  void expireIdle();
  // Stops sending, cancels dials, closes every viewer connection and releases every source.
  // Idempotent; dial threads are joined (unless close() runs on one of them).
  void close();

  // For tests and diagnostics.
  size_t viewerCount() const;
  bool hasViewer(const std::string& viewer) const;
  size_t sourceCount() const;
  size_t dialsRunning() const;

 private:
  struct ViewerSession {
    std::shared_ptr<PeerConnection> pc;
    std::string stream;  // set by its pull
    bool hasTrack = false;
    std::shared_ptr<RTPTrack> track;  // the one it was offered
    bool haveRemote = false;
    bool offering = false;  // a pull is dialling or offering for it
    std::vector<ICECandidateInit> pending;
    // Local candidates gathered before the offer went out wait here, so the viewer never
    // gets a candidate before the offer it belongs to.
    bool offerSent = false;
    std::vector<ICECandidateInit> heldLocal;
    bool everConnected = false;
    MonoTime created;
    // When its latest pull arrived (monotonic, ns since the clock's epoch), for the debug
    // lines that time each stage of a pull.
    std::atomic<int64_t> pulledNs{0};
  };
  using Entry = std::shared_ptr<ViewerSession>;

  // One stream's source: live, being dialled (viewers waiting for it), or neither.
  struct SourceSlot {
    std::optional<MediaSource> src;
    bool dialing = false;
    std::vector<std::pair<std::string, std::weak_ptr<ViewerSession>>> waiting;
    MonoTime idleSince;  // when it was first found with no viewer; "never" while watched
  };

  CloudMediaBridge(std::shared_ptr<WebRTCEngine> engine, std::stop_token ctx, std::string selfID,
                   SourceFactory newSource, Sender send, Options opts);

  // At the viewer cap fails with code viewerLimit, the refusal already logged here.
  Result<Entry> getOrCreate(const std::string& viewer);
  void startDial(const std::string& stream, std::stop_token token);
  void dialDone(const std::string& stream, Result<MediaSource> src);
  void offer(const std::string& viewer, const Entry& entry, const MediaSource& src);
  void flushCandidates(const Entry& entry);
  void sendPayload(const std::string& target, const std::string& json);
  void onLocalCandidate(const std::string& viewer, const std::weak_ptr<ViewerSession>& weak,
                        const ICECandidateInit& c);
  void onConnectionState(const std::string& viewer, const std::weak_ptr<ViewerSession>& weak,
                         const std::string& state);
  // A debug line: stage reached, in ms since the viewer's pull arrived.
  void trace(const std::string& viewer, const ViewerSession& e, std::string_view stage) const;
  // With debug logging: traces the first packet and the first keyframe start the viewer's
  // connection is handed once connected.
  void traceDelivery(const std::string& viewer, const Entry& e, const std::shared_ptr<RTPTrack>& track);
  // Takes the entries that never connected and are older than `age` out of viewers_; mu_ held.
  std::vector<Entry> takeUnconnected(Duration age, MonoTime now);

  const std::shared_ptr<WebRTCEngine> engine_;
  const std::stop_token ctx_;
  const SourceFactory newSource_;
  const Options opts_;

  std::mutex sendMu_;  // guards send_ and selfID_; a send runs on a copy, with no lock held
  Sender send_;
  std::string selfID_;  // under sendMu_

  mutable std::mutex mu_;
  std::map<std::string, Entry> viewers_;
  std::map<std::string, std::shared_ptr<SourceSlot>> sources_;
  uint64_t connection_ = 1;
  std::stop_source connStop_;  // cancels the current connection's dials
  bool closed_ = false;
  bool releasedSinceTrim_ = false;
  RareLog refusedLog_;
  RareLog heldLog_;
  RareLog oversizeLog_;

  ThreadGroup dials_;
};

// For each pull request: Validate, then servePull(requester, stream).
PullHandler makeEgressPullHandler(std::shared_ptr<CloudPullServer> pull, std::shared_ptr<CloudMediaBridge> bridge);

// The media half of the pull path, for CloudEgressOptions::media: picks the source factory
// from the WHEP base (wrapped with the preparation hook) or the test clip and installs the bridge's handlers on the connection's client. One
// bridge serves connection after connection while the source stays the same, so viewers keep
// playing across a signalling reconnect; the client is only referred to weakly, and when it
// goes (with the handlers it holds) the bridge learns that its connection ended.
// viewers, when given, is set to what tells the cloud viewers the installer's current bridge
// serves (0 before the first connection), from any thread.
MediaPathInstaller makeMediaPathInstaller(std::shared_ptr<WebRTCEngine> engine, MediaBridgeSettings media,
                                          const Env& env, WHEPOptions whep = {},
                                          std::function<size_t()>* viewers = nullptr);

}  // namespace velorand
