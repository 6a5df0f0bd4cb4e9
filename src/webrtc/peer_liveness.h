// Whether a connected peer is still there. The WebRTC stack runs no ICE consent checks, so a
// peer that vanishes (killed, unplugged) would stay "connected" for ever; what it keeps sending
// is the only sign of life. A peer we send to answers with RTCP reports about once a second.
// A peer we only receive from is alive while its RTP arrives: a sender whose media stopped may
// still send RTCP (sender reports of a stalled encoder, or a server that keeps the session but
// lost its source), and that is no stream worth keeping.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/time.h"

namespace velorand {

class PeerLiveness {
 public:
  enum class Evidence { RTCP, RTP };

  PeerLiveness(Evidence evidence, const Clock& clock) : evidence_(evidence), clock_(clock) {}

  Evidence evidence() const { return evidence_; }
  // The connection came up: the silence counts from here until the peer is first heard.
  void connected() { mark(); }
  // Called for every packet, on streaming threads: a store, no lock.
  void heardRTP() {
    if (evidence_ == Evidence::RTP) mark();
  }
  void heardRTCP() {
    if (evidence_ == Evidence::RTCP) mark();
  }
  // Nothing that counts arrived for at least limit since the connection came up or the peer
  // was last heard. Never true before connected().
  bool silentFor(Duration limit) const {
    int64_t last = lastNs_.load(std::memory_order_relaxed);
    if (last == kNever) return false;
    return nowNs() - last >= std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  int64_t nowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.monotonic().time_since_epoch()).count();
  }
  void mark() { lastNs_.store(nowNs(), std::memory_order_relaxed); }

  const Evidence evidence_;
  const Clock& clock_;
  std::atomic<int64_t> lastNs_{kNever};
};

}  // namespace velorand
