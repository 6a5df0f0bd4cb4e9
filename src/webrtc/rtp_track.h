// A local RTP track that many peer connections share: whoever feeds it (a WHEP session's
// received packets, or the payloader of a looping IVF file) writes each packet once, and the
// track rewrites it once for every receiver (its payload type and SSRC, no header extensions)
// into one immutable buffer that every connection carrying it sends as it is: nothing of a
// packet is copied or rewritten per connection before SRTP, which has to be. The packets of
// one frame go to the connections together, once the frame is complete, so that each wakes
// its sending thread once a frame rather than once a packet. Every connection
// of a track sends it under the track's SSRC; each is an RTP session of its own, so the SSRCs
// of different viewers never meet. Keyframe requests from viewers flow back to the feeder,
// rate-limited.
#pragma once

#include <atomic>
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

struct _GstMemory;

namespace velorand {

// One packet as every receiver of a track gets it: read-only memory of the media stack, which
// every connection's buffer takes a reference to rather than a copy, and which outlives the
// packet for as long as any of them holds it (a retransmission history keeps packets a while).
class RTPPacket {
 public:
  explicit RTPPacket(std::vector<uint8_t> bytes);
  ~RTPPacket();
  RTPPacket(const RTPPacket&) = delete;
  RTPPacket& operator=(const RTPPacket&) = delete;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  // The memory, for the media stack (a new reference is the taker's to add).
  _GstMemory* memory() const { return memory_; }

 private:
  _GstMemory* memory_ = nullptr;  // one reference, ours
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// What a peer connection needs to offer a track: the RTP encoding and its parameters as they
// appear in SDP (for H264: packetization-mode, profile-level-id, ...).
struct RTPCodec {
  std::string encodingName = "VP8";  // upper case, as in a=rtpmap
  int clockRate = 90000;
  int payloadType = 96;
  std::vector<std::pair<std::string, std::string>> params;

  std::string mimeType() const { return "video/" + encodingName; }
  bool operator==(const RTPCodec&) const = default;
};

class RTPTrack {
 public:
  // A packet as every receiver gets it, shared by all of them and never changed: a sink that
  // needs it past its call keeps the pointer, not a copy.
  using Packet = std::shared_ptr<const RTPPacket>;
  using Sink = std::function<void(std::span<const uint8_t> packet)>;
  // The packets of one frame (or of part of a large one), in the order they were written.
  using SharedSink = std::function<void(std::span<const Packet> packets)>;
  // A frame is handed on in parts of at most this many packets (a 720p keyframe is ~100).
  static constexpr size_t kMaxBatch = 64;

  // ssrc 0: a random one.
  RTPTrack(std::string id, std::string streamID, RTPCodec codec, const Clock& clock = systemClock(),
           uint32_t ssrc = 0);

  const std::string& id() const { return id_; }
  const std::string& streamID() const { return streamID_; }
  const RTPCodec& codec() const { return codec_; }
  // The SSRC of every packet the sinks get.
  uint32_t ssrc() const { return ssrc_; }

  // Rewrites one RTP packet for the receivers and, once its frame is complete (a packet with
  // the marker bit, or the first of the next frame: a feeder that never sets the marker delays
  // each frame by one), hands the frame's packets to every attached sink. A packet shorter
  // than an RTP header is refused; one whose CSRCs or header extension run past its end
  // reaches no sink, and is not an error (the feeder goes on with the next).
  Result<> writeRTP(std::span<const uint8_t> packet);

  // Attached sinks; the returned id detaches. A delivery already in flight may still reach a
  // sink after detach returns, so a sink keeps alive whatever it writes into. A Sink sees each
  // rewritten packet for the length of its call; a SharedSink may keep them. Sinks are called
  // one packet or batch at a time, never from two threads at once.
  uint64_t attach(Sink sink);
  uint64_t attachShared(SharedSink sink);
  void detach(uint64_t id);
  size_t sinkCount() const;

  // Who can make the sender produce a keyframe (the WHEP session); none for file sources.
  void setKeyframeRequester(std::function<void()> fn);
  // Asks the feeder for a keyframe, at most once per kMinKeyframeInterval; answers whether the
  // request went out.
  bool requestKeyframe();
  // For a receiver that has just joined and can decode nothing before a keyframe: asks at once,
  // unless a keyframe asked for earlier has not come through yet (it will serve this receiver
  // too); such a request counts as outstanding for kMinKeyframeInterval at most. So joins ask
  // for at most one keyframe per round trip to the feeder, however many come at once.
  bool requestKeyframeForNewReceiver();
  static constexpr Duration kMinKeyframeInterval = std::chrono::milliseconds(500);

 private:
  struct Entry {
    uint64_t id;
    std::shared_ptr<SharedSink> sink;
  };
  const std::string id_;
  const std::string streamID_;
  const RTPCodec codec_;
  const Clock& clock_;
  const uint32_t ssrc_;

  void deliverLocked();  // feedMu_ held

  std::mutex feedMu_;  // one writer at a time; guards batch_
  std::vector<Packet> batch_;

  mutable std::mutex mu_;
  std::vector<Entry> sinks_;
  uint64_t nextID_ = 1;
  std::function<void()> keyframe_;
  std::optional<MonoTime> lastKeyframe_;
  // A request went out and no keyframe has been written since.
  std::atomic<bool> keyframeAwaited_{false};
};

// Rewrites an RTP packet for one receiver: its payload type and SSRC, header extensions
// removed (the receiver negotiated none). Returns false when the packet is malformed.
// The in-place form answers the new length (0: malformed).
size_t rewriteRTPInPlace(std::span<uint8_t> packet, uint8_t payloadType, uint32_t ssrc);
bool rewriteRTPForReceiver(std::vector<uint8_t>& packet, uint8_t payloadType, uint32_t ssrc);

// The payload of an RTP packet (after CSRCs, header extension and before padding); empty when
// the packet is malformed.
std::span<const uint8_t> rtpPayload(std::span<const uint8_t> packet);
// Whether the packet begins a keyframe: VP8's first partition of a key frame, H264's IDR or
// SPS (alone, in a STAP-A, or the first fragment of an FU-A). False for other encodings.
bool rtpStartsKeyframe(const std::string& encodingName, std::span<const uint8_t> packet);

}  // namespace velorand
