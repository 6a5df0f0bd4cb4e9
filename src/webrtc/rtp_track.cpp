/*
 * Fans RTP packets out to the attached sinks, passes keyframe requests back at a limited rate, and
 * rewrites packet headers for a receiver. One mutex guards the sink list and the keyframe state,
 * but sinks and the requester are called after it is released, so they may call back into the
 * track. The rewrite functions share no state with the track and change bytes in place, so they
 * need a buffer of the caller's own.
 */
#include "webrtc/rtp_track.h"

#include <algorithm>
#include <cstring>

namespace velorand {

RtpTrack::RtpTrack(std::string id, std::string streamID, RtpCodec codec, const Clock& clock)
    : id_(std::move(id)), streamID_(std::move(streamID)), codec_(std::move(codec)), clock_(clock) {}

Result<> RtpTrack::writeRtp(std::span<const uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return fail("rtp: packet too short or not version 2");
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    // Copying the shared pointers keeps each sink alive through the delivery, even if it is
    // detached meanwhile.
    std::lock_guard l(mu_);
    sinks.reserve(sinks_.size());
    for (auto& e : sinks_) sinks.push_back(e.sink);
  }
  for (auto& s : sinks) (*s)(packet);
  return {};
}

uint64_t RtpTrack::attach(Sink sink) {
  std::lock_guard l(mu_);
  uint64_t id = nextID_++;
  sinks_.push_back({id, std::make_shared<Sink>(std::move(sink))});
  return id;
}

void RtpTrack::detach(uint64_t id) {
  // Declared before the guard, so it is destroyed after the unlock; a sink's captures may run
  // destructors that use this track.
  std::shared_ptr<Sink> dropped;  // released outside the lock
  std::lock_guard l(mu_);
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == sinks_.end()) return;
  dropped = std::move(it->sink);
  sinks_.erase(it);
}

size_t RtpTrack::sinkCount() const {
  std::lock_guard l(mu_);
  return sinks_.size();
}

void RtpTrack::setKeyframeRequester(std::function<void()> fn) {
  std::lock_guard l(mu_);
  keyframe_ = std::move(fn);
}

bool RtpTrack::requestKeyframe() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    if (!keyframe_) return false;
    const MonoTime now = clock_.monotonic();
    if (lastKeyframe_ && now - *lastKeyframe_ < kMinKeyframeInterval) return false;
    // Stored under the same lock as the check, so of two simultaneous callers only one gets
    // through.
    lastKeyframe_ = now;
    fn = keyframe_;
  }
  fn();
  return true;
}

size_t rewriteRtpInPlace(std::span<uint8_t> p, uint8_t payloadType, uint32_t ssrc) {
  // Every malformed case returns before the first write, leaving a refused packet unchanged.
  if (p.size() < 12 || (p[0] >> 6) != 2) return 0;
  size_t n = p.size();
  size_t csrcEnd = 12 + 4 * size_t(p[0] & 0x0f);
  if (n < csrcEnd) return 0;
  if (p[0] & 0x10) {
    if (n < csrcEnd + 4) return 0;
    // The length field counts 32-bit words after the 4-byte extension header: 00 01 gives 4 + 4 *
    // 1 = 8 bytes.
    size_t extLen = 4 + 4 * ((size_t(p[csrcEnd + 2]) << 8) | p[csrcEnd + 3]);
    if (n < csrcEnd + extLen) return 0;
    std::memmove(p.data() + csrcEnd, p.data() + csrcEnd + extLen, n - csrcEnd - extLen);
    n -= extLen;
    p[0] &= static_cast<uint8_t>(~0x10);
  }
  p[1] = static_cast<uint8_t>((p[1] & 0x80) | (payloadType & 0x7f));
  p[8] = uint8_t(ssrc >> 24);
  p[9] = uint8_t(ssrc >> 16);
  p[10] = uint8_t(ssrc >> 8);
  p[11] = uint8_t(ssrc);
  return n;
}

bool rewriteRtpForReceiver(std::vector<uint8_t>& p, uint8_t payloadType, uint32_t ssrc) {
  size_t n = rewriteRtpInPlace(p, payloadType, ssrc);
  if (n == 0) return false;
  p.resize(n);
  return true;
}

}  // namespace velorand
