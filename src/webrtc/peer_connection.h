// One WebRTC peer connection (a webrtcbin pipeline of its own): ICE servers, a receive-only
// video transceiver or shared send tracks, offer/answer, trickle candidates both ways and the
// standard state names. Event handlers run on GStreamer's threads: they must not block and
// must not destroy the connection's pipeline (close() and the destructor hand the teardown to
// the engine's main loop, so calling them from a handler is safe).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "webrtc/peer_liveness.h"
#include "webrtc/rtp_track.h"
#include "webrtc/webrtc_engine.h"

namespace velorand {

// As the standard RTCIceServer: "stun:host:port", "turn:host:port?transport=udp|tcp".
struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const ICEServer&) const = default;
};

// As the standard RTCIceCandidateInit.
struct ICECandidateInit {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  bool operator==(const ICECandidateInit&) const = default;
};

struct PeerConnectionConfig {
  std::vector<ICEServer> iceServers;
  bool relayOnly = false;  // the standard iceTransportPolicy "relay"
  // A connected peer that sends nothing of what liveBy names for this long is reported
  // "failed" (see PeerLiveness). Zero leaves the check off.
  Duration silenceLimit{};
  // RTCP for a peer we send to; RTP for an upstream we only receive from.
  PeerLiveness::Evidence liveBy = PeerLiveness::Evidence::RTCP;
  // How long received RTP waits in the jitter buffer (for reordering and retransmissions)
  // before it is handed on; unset: the stack's 200 ms. Every received packet waits this long,
  // the first included.
  std::optional<Duration> receiveLatency;
  const Env* env = &Env::system();  // its clock times the silence check
};

// A track received from the remote side: its encoding, and a way to ask the sender for a
// keyframe (an RTCP PLI). The handler returns where the packets go; that sink is called on
// a streaming thread, one packet at a time, and answers false to stop the forwarding.
struct RemoteTrackInfo {
  RTPCodec codec;
  std::function<void()> requestKeyframe;
};
using RemotePacketSink = std::function<bool(std::span<const uint8_t> packet)>;

class PeerConnection {
 public:
  static Result<std::unique_ptr<PeerConnection>> create(std::shared_ptr<WebRTCEngine> engine,
                                                        const PeerConnectionConfig& cfg);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Handlers; set them before the exchange starts. State names are the standard ones
  // ("new", "connecting", "connected", "disconnected", "failed", "closed"; for ICE also
  // "checking", "completed"; for signalling "stable", "have-local-offer", ...).
  void setOnICECandidate(std::function<void(const ICECandidateInit&)> fn);
  void setOnConnectionState(std::function<void(const std::string&)> fn);
  void setOnICEConnectionState(std::function<void(const std::string&)> fn);
  void setOnSignalingState(std::function<void(const std::string&)> fn);
  void setOnRemoteTrack(std::function<RemotePacketSink(const RemoteTrackInfo&)> fn);
  // A remote track stopped delivering (end of stream, or its sender said goodbye with an RTCP BYE).
  void setOnRemoteTrackEnded(std::function<void()> fn);

  // A receive-only video transceiver offering the given codecs (by default VP8, H264, VP9, AV1 and H265).
  Result<> addRecvOnlyVideo(const std::vector<RTPCodec>& codecs = defaultVideoCodecs());
  // Sends the shared track on a send-only transceiver; the connection gets its own SSRC.
  Result<> addTrack(const std::shared_ptr<RTPTrack>& track);

  // The offer names each sent track's media stream ("a=msid:<stream id> <track id>"), the tracks
  // taking the sending m-sections in the order they were added.
  Result<std::string> createOffer();
  // For a connection that answers (a WHEP server): the remote offer must be set first.
  Result<std::string> createAnswer();
  Result<> setLocalDescription(const std::string& type, const std::string& sdp);
  Result<> setRemoteDescription(const std::string& type, const std::string& sdp);
  Result<> addICECandidate(const ICECandidateInit& c);
  // The current local description's SDP (with every candidate gathered so far).
  Result<std::string> localDescription() const;
  // Waits until ICE gathering is complete, the limit passes (error) or stop fires (error).
  Result<> waitGatheringComplete(std::stop_token st, Duration limit);

  // Stops every handler and tears the pipeline down on the engine's loop. Idempotent.
  void close();

  static std::vector<RTPCodec> defaultVideoCodecs();

  // Makes, on the engine's loop, what the first connection of the process would otherwise
  // wait for: the stack's plugins loaded and its DTLS certificate generated (an RSA key, which
  // takes a router seconds; the loop's other jobs wait meanwhile). Returns at once; later calls
  // do nothing.
  static void prepare(WebRTCEngine& engine);

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace velorand
