/*
 * Dials a WHEP endpoint and turns the video it sends into a local RTP track. The call blocks its
 * caller through a fixed sequence: create the connection, register callbacks, gather ICE
 * candidates, POST the offer, apply the answer, wait for the first remote track. The callbacks
 * pass that track to the waiting dial through a mutex-guarded hand-off, and report the end of the
 * source through a one-shot signal that the returned session also carries. Both objects are
 * shared, because the callbacks can still run after the dial has returned.
 */
#include <condition_variable>
#include <mutex>

#include "base/gotext.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/strings.h"
#include "webrtc/media_source.h"
#include "webrtc/peer_connection.h"

namespace velorand {

namespace {

// Debug lines that time a dial's stages, in ms from its start on the monotonic clock.
struct DialTrace {
  std::string url;
  // Held by reference: the clock must outlive each callback that still owns a copy of the trace.
  const Clock& clock;
  MonoTime start = clock.monotonic();
  void operator()(std::string_view stage) const {
    debugLog("[PullTrace] dial {} {} +{} ms", url, stage,
             std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start).count());
  }
};

}  // namespace

Result<WHEPSession> dialWHEP(const std::shared_ptr<WebRTCEngine>& engine, std::stop_token stop,
                             const std::string& endpointURL, const std::string& msid, const WHEPOptions& opts) {
  const auto trace = std::make_shared<const DialTrace>(DialTrace{endpointURL, *opts.env->clock});
  PeerConnectionConfig cfg;
  cfg.silenceLimit = opts.silenceLimit;
  cfg.receiveLatency = opts.receiveLatency;
  // Silence is judged by arriving media, so an upstream that stops sending video counts as gone
  // after silenceLimit even while its connection stays up.
  cfg.liveBy = PeerLiveness::Evidence::RTP;
  cfg.env = opts.env;
  auto created = PeerConnection::create(engine, cfg);
  if (!created) return fail(created.error());
  std::shared_ptr<PeerConnection> pc = std::move(*created);
  // Every early return closes the connection.
  struct Closer {
    std::shared_ptr<PeerConnection> pc;
    bool keep = false;
    ~Closer() {
      if (!keep) pc->close();
    }
  } closer{pc};

  if (auto r = pc->addRecvOnlyVideo(); !r) return fail(r.error());

  struct Handoff {
    std::mutex mu;
    std::condition_variable_any cv;
    std::shared_ptr<RTPTrack> track;
  };
  auto handoff = std::make_shared<Handoff>();
  auto done = std::make_shared<OneShotSignal>([endpointURL] { logf("[WHEP] source ended: {}", endpointURL); });

  // Registered before the offer exists, so no event of the negotiation can come too early to be
  // seen. A "disconnected" state already ends the source, without waiting for ICE to recover.
  pc->setOnConnectionState([done, trace](const std::string& s) {
    if (s == "connected") (*trace)("upstream connected (ICE and DTLS)");
    if (s == "disconnected" || s == "failed" || s == "closed") done->fire();
  });
  pc->setOnRemoteTrackEnded([done] { done->fire(); });
  pc->setOnRemoteTrack([handoff, done, msid, trace](const RemoteTrackInfo& info) -> RemotePacketSink {
    if (info.codec.encodingName.empty()) {
      logf("[WHEP] local track: {}", "unsupported codec");
      done->fire();
      return nullptr;
    }
    auto track = std::make_shared<RTPTrack>("video", msid, info.codec);
    track->setKeyframeRequester(info.requestKeyframe);
    {
      std::lock_guard l(handoff->mu);
      // A second remote track is still forwarded, but nobody receives its local track.
      if (!handoff->track) handoff->track = track;
      handoff->cv.notify_all();
    }
    (*trace)("first upstream RTP");
    // With debug logging off keyframeSeen starts out true, which spares each packet the keyframe
    // check. The lambda is mutable because it flips that flag itself.
    return [track, done, trace, encoding = info.codec.encodingName,
            keyframeSeen = !debugLoggingEnabled()](std::span<const uint8_t> packet) mutable {
      if (!keyframeSeen && rtpStartsKeyframe(encoding, packet)) {
        keyframeSeen = true;
        (*trace)("first upstream keyframe");
      }
      if (track->writeRTP(packet)) return true;
      done->fire();
      return false;
    };
  });

  (*trace)("dial started");
  auto offer = pc->createOffer();
  if (!offer) return fail(offer.error());
  if (auto r = pc->setLocalDescription("offer", *offer); !r) return fail(r.error());
  // The description is read back after gathering, so the one POST carries the gathered candidates;
  // nothing here sends further ones later.
  if (auto r = pc->waitGatheringComplete(stop, opts.gatherLimit); !r) return fail(r.error());
  auto local = pc->localDescription();
  if (!local) return fail(local.error());
  (*trace)("ICE gathered, offer posted");

  // Answers are a few KiB; several dials may wait at once, so each keeps little.
  HTTPClient client({.timeout = opts.postLimit, .maxBody = kMaxWHEPAnswerBytes});
  auto resp = client.post(endpointURL, "application/sdp", *local, stop);
  if (!resp) return fail(resp.error().wrap("whep POST " + endpointURL));
  if (resp->status != 201 && resp->status != 200)
    return fail(fmt::format("whep {}: status {}: {}", endpointURL, resp->status, trimSpace(resp->body)));
  if (resp->bodyTruncated)
    return fail(fmt::format("whep {}: the answer is longer than {} KiB", endpointURL, kMaxWHEPAnswerBytes >> 10));
  (*trace)("WHEP answer");
  if (auto r = pc->setRemoteDescription("answer", resp->body); !r) return fail(r.error().wrap("whep set answer"));

  std::shared_ptr<RTPTrack> track;
  {
    std::unique_lock l(handoff->mu);
    // The predicate also covers a track that arrived before the wait began. The wait ends on a
    // track, a stop or the time limit; the code below tells them apart, and a track wins over a
    // simultaneous stop.
    handoff->cv.wait_for(l, stop, opts.mediaWait, [&] { return handoff->track != nullptr; });
    track = handoff->track;
  }
  if (!track) {
    if (stop.stop_requested()) return fail("context canceled");
    return fail(fmt::format("whep {}: no media within {}", endpointURL, formatDuration(opts.mediaWait)));
  }
  logf("[WHEP] source live: {}", endpointURL);
  // From here the session's close function owns the duty to close the connection.
  closer.keep = true;
  return WHEPSession{track, [pc] { pc->close(); }, done};
}

}  // namespace velorand
