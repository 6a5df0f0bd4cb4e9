// Live tracks for cloud viewers: a media source is one stream's shared RTP track with a way
// to release it and, for sources fed from upstream, a signal that fires once upstream ended.
// A source factory turns a stream id into a source: from a WHEP server (the node's own media
// server) or, for tests without cameras, from one VP8 IVF file played in a loop.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "webrtc/rtp_track.h"
#include "webrtc/webrtc_engine.h"

namespace velorand {

// Fires once; later fires do nothing. Waiting is optional: ended() tests without waiting.
class OneShotSignal {
 public:
  OneShotSignal() = default;
  // onFire runs once, on the thread that fires first.
  explicit OneShotSignal(std::function<void()> onFire) : onFire_(std::move(onFire)) {}
  void fire() {
    {
      std::lock_guard l(mu_);
      if (fired_) return;
      fired_ = true;
      cv_.notify_all();
    }
    if (onFire_) onFire_();
  }
  bool fired() const {
    std::lock_guard l(mu_);
    return fired_;
  }
  // True when it fired within d.
  bool waitFor(Duration d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::function<void()> onFire_;
};

struct MediaSource {
  std::shared_ptr<RTPTrack> track;
  std::function<void()> close;              // releases the source; safe to call more than once
  std::string msid;                         // empty for the IVF source
  std::shared_ptr<OneShotSignal> done;      // none for the IVF source

  bool ended() const { return done && done->fired(); }
};

// The stop token cancels the dial (the signalling connection that asked for it ended).
using SourceFactory = std::function<Result<MediaSource>(const std::string& streamID, std::stop_token dial)>;

// The media stream id under which a stream's track is offered: "vr-" and the id with every
// character outside [A-Za-z0-9._-] made "-", or "vr-" and 32 hex digits of its SHA-256 when
// that would exceed 64 bytes.
std::string msidFor(std::string_view streamID);

// A factory that first runs hook(streamID) to completion (its outcome is not examined), then
// the factory unless the dial was cancelled meanwhile.
SourceFactory withPrepare(std::function<void(const std::string&)> hook, SourceFactory factory);

struct WHEPOptions {
  Duration mediaWait = std::chrono::seconds(15);   // from the answer to the first remote track
  Duration gatherLimit = std::chrono::seconds(20);  // ICE gathering before the offer is posted
  // The whole POST: a server that accepts and never answers must not hold a dial for ever.
  Duration postLimit = std::chrono::seconds(10);
  // Upstream whose RTP stopped for this long is gone, whatever RTCP it still sends (it may
  // have died without a goodbye, or lost its own source): the session ends.
  Duration silenceLimit = std::chrono::seconds(10);
  // How long received packets wait in the jitter buffer: the upstream is the node's own media
  // server, a loopback hop away, and every viewer's own receiver reorders and waits for
  // retransmissions again; enough for one retransmission on loopback, not the stack's 200 ms,
  // which every packet (and so every viewer's first picture) would wait.
  Duration receiveLatency = std::chrono::milliseconds(20);
  const Env* env = &Env::system();  // its clock times the silence limit and the dial's trace
};

struct WHEPSession {
  std::shared_ptr<RTPTrack> track;
  std::function<void()> close;
  std::shared_ptr<OneShotSignal> done;
};

// The longest answer a WHEP endpoint may give; a longer one fails the dial.
inline constexpr size_t kMaxWHEPAnswerBytes = 64 << 10;

// Plays one stream from a WHEP endpoint: a receive-only offer with all candidates, POSTed as
// application/sdp; blocks until the first remote track arrives (or mediaWait, or stop).
Result<WHEPSession> dialWHEP(const std::shared_ptr<WebRTCEngine>& engine, std::stop_token stop,
                             const std::string& endpointURL, const std::string& msid, const WHEPOptions& opts = {});

// Why a WHEP base cannot be dialled (the client speaks plain HTTP: an https:// base, or
// anything that is not an http:// URL), or nothing when it can.
std::optional<std::string> whepBaseProblem(std::string_view base);

// base + "/" + stream id + "/whep", the base's trailing slashes removed and the id escaped as
// a path, so that no "?", "#" or "%" in it moves the request elsewhere. Nothing for an id that
// names no media server path: empty, or with an empty, "." or ".." segment.
std::optional<std::string> whepEndpointURL(std::string_view base, std::string_view streamID);

SourceFactory whepSource(std::shared_ptr<WebRTCEngine> engine, std::stop_token stop, std::string whepBase,
                         WHEPOptions opts = {});

// Every call starts a new track playing the file from its start; close stops that one.
SourceFactory loopingIVFSource(std::shared_ptr<WebRTCEngine> engine, std::stop_token stop, std::string path);

}  // namespace velorand
