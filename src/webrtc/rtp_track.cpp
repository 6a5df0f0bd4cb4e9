/*
 * Takes RTP packets from one feeder, normalises each into a shared read-only buffer and fans them
 * out to the attached sinks a frame at a time. A packet passes through writeRTP, which checks and
 * rewrites it and adds it to the batch, and deliverLocked, which empties the batch into the sinks.
 * feedMu_ covers that whole path, while mu_ guards the sink list and the keyframe request state
 * and is released before outside code is called; where both are held, feedMu_ comes first. The
 * parsers at the end read payloads to tell when a requested keyframe has arrived.
 */
#include "webrtc/rtp_track.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace velorand {

RTPPacket::RTPPacket(std::vector<uint8_t> bytes) {
  // The memory comes from the media stack's allocator, which exists once the stack is up (the
  // engine brings it up; a track fed without one, in a test, brings it up here).
  static const bool kStackReady = (gst_init(nullptr, nullptr), true);
  (void)kStackReady;
  // The vector itself goes to the heap, so the bytes keep their address and the free callback has
  // one pointer to delete.
  auto owned = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
  data_ = owned->data();
  size_ = owned->size();
  // The memory owns the bytes: whoever lets go of it last frees them.
  memory_ = gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(data_), size_, 0, size_,
                                   owned.get(), [](gpointer p) {
                                     std::unique_ptr<std::vector<uint8_t>> freed(static_cast<std::vector<uint8_t>*>(p));
                                   });
  // Ownership passes only if the wrap succeeded; otherwise owned frees the bytes here, and
  // writeRTP drops a packet whose memory() is null.
  if (memory_) (void)owned.release();
}

RTPPacket::~RTPPacket() {
  if (memory_) gst_memory_unref(memory_);
}

namespace {

// Big-endian bytes 4 to 7. The caller guarantees the 12-byte header: writeRTP checks its input,
// and batched packets have passed the rewrite.
uint32_t rtpTimestamp(std::span<const uint8_t> p) {
  return (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
}

// Zero is drawn again because the constructor reads it as "choose one".
uint32_t randomSSRC() {
  std::random_device rd;
  uint32_t v = 0;
  while (v == 0) v = rd();
  return v;
}

}  // namespace

RTPTrack::RTPTrack(std::string id, std::string streamID, RTPCodec codec, const Clock& clock, uint32_t ssrc)
    : id_(std::move(id)),
      streamID_(std::move(streamID)),
      codec_(std::move(codec)),
      clock_(clock),
      ssrc_(ssrc != 0 ? ssrc : randomSSRC()) {}

Result<> RTPTrack::writeRTP(std::span<const uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return fail("rtp: packet too short or not version 2");
  // The flag is tested first, so payloads are parsed only while a request is outstanding. This
  // runs before the sink check, so a keyframe settles the request even when nobody is attached.
  if (keyframeAwaited_.load(std::memory_order_relaxed) && rtpStartsKeyframe(codec_.encodingName, packet))
    keyframeAwaited_.store(false, std::memory_order_relaxed);
  std::lock_guard f(feedMu_);
  // A new timestamp means the previous frame ended without a marker; it must leave before this
  // packet joins the batch, or two frames would mix.
  if (!batch_.empty() && rtpTimestamp(batch_.back()->bytes()) != rtpTimestamp(packet)) deliverLocked();
  {
    std::lock_guard l(mu_);
    // With nobody attached the copy is saved, and the part of a frame already gathered is dropped
    // so that a later sink does not get it.
    if (sinks_.empty()) {
      batch_.clear();
      return {};
    }
  }
  // The one copy of the packet, however many receive it.
  std::vector<uint8_t> rewritten(packet.begin(), packet.end());
  const size_t n = rewriteRTPInPlace(rewritten, static_cast<uint8_t>(codec_.payloadType), ssrc_);
  if (n == 0) return {};
  rewritten.resize(n);
  const bool marker = (rewritten[1] & 0x80) != 0;
  auto shared = std::make_shared<const RTPPacket>(std::move(rewritten));
  if (!shared->memory()) return {};
  batch_.push_back(std::move(shared));
  if (marker || batch_.size() >= kMaxBatch) deliverLocked();
  return {};
}

void RTPTrack::deliverLocked() {
  if (batch_.empty()) return;
  // Sinks run on a snapshot without mu_, so one may attach, detach or request a keyframe from
  // inside its call. The shared pointers keep a sink alive if it is detached meanwhile. feedMu_ is
  // still held, so a sink must not call writeRTP on the same track.
  std::vector<std::shared_ptr<SharedSink>> sinks;
  {
    std::lock_guard l(mu_);
    sinks.reserve(sinks_.size());
    for (auto& e : sinks_) sinks.push_back(e.sink);
  }
  for (auto& s : sinks) (*s)(batch_);
  batch_.clear();
}

uint64_t RTPTrack::attach(Sink sink) {
  return attachShared([sink = std::move(sink)](std::span<const Packet> packets) {
    for (const auto& p : packets) sink(p->bytes());
  });
}

uint64_t RTPTrack::attachShared(SharedSink sink) {
  std::lock_guard l(mu_);
  uint64_t id = nextID_++;
  sinks_.push_back({id, std::make_shared<SharedSink>(std::move(sink))});
  return id;
}

void RTPTrack::detach(uint64_t id) {
  // Locals are destroyed in reverse order, so declaring this before the guard lets the sink's
  // captures be destroyed after mu_ is free.
  std::shared_ptr<SharedSink> dropped;  // released outside the lock
  std::lock_guard l(mu_);
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == sinks_.end()) return;
  dropped = std::move(it->sink);
  sinks_.erase(it);
}

size_t RTPTrack::sinkCount() const {
  std::lock_guard l(mu_);
  return sinks_.size();
}

void RTPTrack::setKeyframeRequester(std::function<void()> fn) {
  std::lock_guard l(mu_);
  keyframe_ = std::move(fn);
}

bool RTPTrack::requestKeyframe() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    if (!keyframe_) return false;
    const MonoTime now = clock_.monotonic();
    if (lastKeyframe_ && now - *lastKeyframe_ < kMinKeyframeInterval) return false;
    // Time and flag are set under the same lock as the check, so of two simultaneous callers only
    // one gets through. The requester is copied and called after unlocking, so it may call back
    // into the track.
    lastKeyframe_ = now;
    keyframeAwaited_.store(true, std::memory_order_relaxed);
    fn = keyframe_;
  }
  fn();
  return true;
}

bool RTPTrack::requestKeyframeForNewReceiver() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    if (!keyframe_) return false;
    const MonoTime now = clock_.monotonic();
    // Both conditions are needed to refuse: once the keyframe has been written, a join 50 ms after
    // the last request asks again. The new time also holds back requestKeyframe.
    if (lastKeyframe_ && now - *lastKeyframe_ < kMinKeyframeInterval && keyframeAwaited_.load(std::memory_order_relaxed))
      return false;
    lastKeyframe_ = now;
    keyframeAwaited_.store(true, std::memory_order_relaxed);
    fn = keyframe_;
  }
  fn();
  return true;
}

size_t rewriteRTPInPlace(std::span<uint8_t> p, uint8_t payloadType, uint32_t ssrc) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return 0;
  size_t n = p.size();
  // The low four bits count 4-byte CSRCs: 0x81 puts the end at 16, 0x8F at 72. Every length check
  // comes before the first write, so a refused packet is left unchanged.
  size_t csrcEnd = 12 + 4 * size_t(p[0] & 0x0f);
  if (n < csrcEnd) return 0;
  if (p[0] & 0x10) {
    if (n < csrcEnd + 4) return 0;
    // The extension's length field counts 32-bit words after its own 4-byte header: 00 01 gives 8
    // bytes in all.
    size_t extLen = 4 + 4 * ((size_t(p[csrcEnd + 2]) << 8) | p[csrcEnd + 3]);
    if (n < csrcEnd + extLen) return 0;
    // Source and target may overlap, hence memmove. The CSRCs stay in place, and the X bit must
    // then be cleared or a receiver would take payload for an extension.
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

bool rewriteRTPForReceiver(std::vector<uint8_t>& p, uint8_t payloadType, uint32_t ssrc) {
  size_t n = rewriteRTPInPlace(p, payloadType, ssrc);
  if (n == 0) return false;
  p.resize(n);
  return true;
}

std::span<const uint8_t> rtpPayload(std::span<const uint8_t> p) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return {};
  size_t start = 12 + 4 * size_t(p[0] & 0x0f);
  if (p.size() < start) return {};
  if (p[0] & 0x10) {
    if (p.size() < start + 4) return {};
    start += 4 + 4 * ((size_t(p[start + 2]) << 8) | p[start + 3]);
    if (p.size() < start) return {};
  }
  size_t end = p.size();
  if (p[0] & 0x20) {
    // The last byte counts the padding including itself, so 0 is invalid. With payload 10 00 00 02
    // two bytes go and 10 00 remains.
    const size_t pad = p[end - 1];
    if (pad == 0 || end - start < pad) return {};
    end -= pad;
  }
  return p.subspan(start, end - start);
}

namespace {

bool vp8StartsKeyframe(std::span<const uint8_t> d) {
  // Payload descriptor: X R N S R PID; a keyframe starts where S is set in partition 0.
  if (d.empty() || (d[0] & 0x10) == 0 || (d[0] & 0x07) != 0) return false;
  size_t off = 1;
  if (d[0] & 0x80) {
    if (d.size() <= off) return false;
    const uint8_t x = d[off++];
    if (x & 0x80) {  // picture id, 7 or 15 bits
      if (d.size() <= off) return false;
      off += (d[off] & 0x80) ? 2 : 1;
    }
    // These skips need no bounds check of their own, as the final test covers off. For 90 80 81 23
    // 00 the two-byte picture id moves off from 2 to 4, where 00 marks a key frame.
    if (x & 0x40) off += 1;           // TL0PICIDX
    if (x & 0x30) off += 1;           // TID/KEYIDX
  }
  // The payload header's P bit is clear for a key frame.
  return off < d.size() && (d[off] & 0x01) == 0;
}

bool h264KeyNal(uint8_t type) { return type == 5 || type == 7; }

bool h264StartsKeyframe(std::span<const uint8_t> d) {
  if (d.empty()) return false;
  const uint8_t type = d[0] & 0x1f;
  if (type >= 1 && type <= 23) return h264KeyNal(type);
  if (type == 24) {  // STAP-A: 16-bit sizes, each before its NAL unit
    // The loop condition guarantees that the two size bytes and the NAL header after them exist.
    // In 18 00 02 67 42 the size is 2 and the header 0x67 is type 7, an SPS.
    for (size_t off = 1; off + 2 < d.size();) {
      const size_t n = (size_t(d[off]) << 8) | d[off + 1];
      if (n == 0 || off + 2 + n > d.size()) return false;
      if (h264KeyNal(d[off + 2] & 0x1f)) return true;
      off += 2 + n;
    }
    return false;
  }
  // The second byte holds the start bit and the original NAL type: 0x85 is the start of type 5,
  // 0x05 a later fragment of it.
  if (type == 28) return d.size() >= 2 && (d[1] & 0x80) && h264KeyNal(d[1] & 0x1f);  // FU-A, its start
  return false;
}

}  // namespace

bool rtpStartsKeyframe(const std::string& encodingName, std::span<const uint8_t> packet) {
  auto payload = rtpPayload(packet);
  if (payload.empty()) return false;
  if (encodingName == "VP8") return vp8StartsKeyframe(payload);
  if (encodingName == "H264") return h264StartsKeyframe(payload);
  return false;
}

}  // namespace velorand
