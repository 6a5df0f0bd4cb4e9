// A local RTP track that many peer connections share: whoever feeds it (a WHEP session's
// received packets, or the payloader of a looping IVF file) writes each packet once, and the
// track hands it to every connection that carries it; each connection rewrites payload type
// and SSRC to its own. Keyframe requests from viewers flow back to the feeder, rate-limited.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velorand {

// What a peer connection needs to offer a track: the RTP encoding and its parameters as they
// appear in SDP (for H264: packetization-mode, profile-level-id, ...).
struct RtpCodec {
  std::string encodingName = "VP8";  // upper case, as in a=rtpmap
  int clockRate = 90000;
  int payloadType = 96;
  std::vector<std::pair<std::string, std::string>> params;

  std::string mimeType() const { return "video/" + encodingName; }
  bool operator==(const RtpCodec&) const = default;
};

class RtpTrack {
 public:
  using Sink = std::function<void(std::span<const uint8_t> packet)>;

  RtpTrack(std::string id, std::string streamID, RtpCodec codec, const Clock& clock = systemClock());

  const std::string& id() const { return id_; }
  const std::string& streamID() const { return streamID_; }
  const RtpCodec& codec() const { return codec_; }

  // Hands one RTP packet to every attached connection. A packet shorter than an RTP header
  // is refused.
  Result<> writeRtp(std::span<const uint8_t> packet);

  // Attached connections; the returned id detaches. A delivery already in flight may still
  // reach a sink after detach returns, so a sink keeps alive whatever it writes into.
  uint64_t attach(Sink sink);
  void detach(uint64_t id);
  size_t sinkCount() const;

  // Who can make the sender produce a keyframe (the WHEP session); none for file sources.
  void setKeyframeRequester(std::function<void()> fn);
  // Asks the feeder for a keyframe, at most once per kMinKeyframeInterval; answers whether the
  // request went out.
  bool requestKeyframe();
  static constexpr Duration kMinKeyframeInterval = std::chrono::milliseconds(500);

 private:
  struct Entry {
    uint64_t id;
    std::shared_ptr<Sink> sink;
  };
  const std::string id_;
  const std::string streamID_;
  const RtpCodec codec_;
  const Clock& clock_;

  mutable std::mutex mu_;
  std::vector<Entry> sinks_;
  uint64_t nextID_ = 1;
  std::function<void()> keyframe_;
  std::optional<MonoTime> lastKeyframe_;
};

// Rewrites an RTP packet for one receiver: its payload type and SSRC, header extensions
// removed (the receiver negotiated none). Returns false when the packet is malformed.
// The in-place form answers the new length (0: malformed).
size_t rewriteRtpInPlace(std::span<uint8_t> packet, uint8_t payloadType, uint32_t ssrc);
bool rewriteRtpForReceiver(std::vector<uint8_t>& packet, uint8_t payloadType, uint32_t ssrc);

}  // namespace velorand
