#include "cloud/cloud_media_bridge.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "base/gotext.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/malloc_tuning.h"
#include "base/strings.h"

namespace velorand {

namespace {

std::string orBuiltIn(const std::string& v, const char* builtIn) { return v.empty() ? std::string(builtIn) : v; }

std::string candidatePayload(const ICECandidateInit& c) {
  JSONWriter w;
  w.beginObject().key("candidate").beginObject().field("candidate", c.candidate);
  if (c.sdpMid) w.field("sdpMid", *c.sdpMid);
  if (c.sdpMLineIndex) w.field("sdpMLineIndex", int64_t(*c.sdpMLineIndex));
  w.endObject().endObject();
  return w.take();
}

// A missing member and one of another type both give null, so callers need a single check.
const boost::json::object* objectMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = findMember(o, key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

std::string stringMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = findMember(o, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

const char* const kEgressStunHost = VELORAND_STUN_HOST;
const char* const kEgressTurnHost = VELORAND_DEFAULT_TURN_HOST;
const char* const kEgressTurnUser = VELORAND_DEFAULT_TURN_USER;
const char* const kEgressTurnPass = VELORAND_DEFAULT_TURN_PASS;

std::vector<ICEServer> egressICEServers(const TurnSettings& turn) {
  std::vector<ICEServer> out;
  out.push_back(ICEServer{{std::string("stun:") + kEgressStunHost + ":19302"}, "", ""});
  if (turn.disabled) return out;
  const std::string host = orBuiltIn(turn.host, kEgressTurnHost);
  out.push_back(ICEServer{{"turn:" + host + ":3478?transport=udp", "turn:" + host + ":3478?transport=tcp"},
                          orBuiltIn(turn.user, kEgressTurnUser), orBuiltIn(turn.pass, kEgressTurnPass)});
  return out;
}


// Turns a number sent by the viewer into a 16-bit index: 2.9 becomes 2, -1 becomes 0 and 70000
// becomes 65535. Clamping comes before the cast because casting an out-of-range double is
// undefined. Anything but a finite number gives no index.
std::optional<uint16_t> candidateMLineIndex(const boost::json::value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->to_number<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return static_cast<uint16_t>(std::clamp(std::trunc(d), 0.0, 65535.0));
}

CloudMediaBridge::CloudMediaBridge(std::shared_ptr<WebRTCEngine> engine, std::stop_token ctx, std::string selfID,
                                   SourceFactory newSource, Sender send, Options opts)
    : engine_(std::move(engine)),
      ctx_(ctx),
      newSource_(std::move(newSource)),
      opts_(std::move(opts)),
      send_(std::move(send)),
      selfID_(std::move(selfID)),
      refusedLog_(*opts_.env->clock),
      heldLog_(*opts_.env->clock),
      oversizeLog_(*opts_.env->clock),
      dials_("media-dial", opts_.maxDials) {}

std::shared_ptr<CloudMediaBridge> CloudMediaBridge::create(std::shared_ptr<WebRTCEngine> engine, std::stop_token ctx,
                                                           std::string selfID, SourceFactory newSource, Sender send,
                                                           Options opts) {
  // The first viewer should find the stack ready and the ICE servers' addresses already known.
  if (engine) PeerConnection::prepare(*engine);
  if (opts.iceServers && engine) {
    for (const auto& server : opts.iceServers())
      for (const auto& url : server.urls)
        if (auto h = findICEURLHost(url); h && !h->literal) engine->iceHosts().prefetch(url.substr(h->pos, h->len));
  }
  std::shared_ptr<CloudMediaBridge> bridge(new CloudMediaBridge(engine, ctx, std::move(selfID), std::move(newSource),
                                                                std::move(send), std::move(opts)));
  if (engine && bridge->opts_.sweepPeriod > Duration::zero()) {
    engine->every(std::chrono::duration_cast<std::chrono::milliseconds>(bridge->opts_.sweepPeriod),
                  [weak = std::weak_ptr<CloudMediaBridge>(bridge)] {
                    auto b = weak.lock();
                    if (!b) return false;
                    b->expireIdle();
                    std::lock_guard l(b->mu_);
                    return !b->closed_;
                  });
  }
  return bridge;
}

CloudMediaBridge::~CloudMediaBridge() { close(); }

void CloudMediaBridge::close() {
  Sender dropped;  // goes after the lock: whatever it holds may call back in as it goes
  {
    std::lock_guard s(sendMu_);
    dropped = std::exchange(send_, nullptr);
  }
  std::map<std::string, Entry> viewers;
  std::vector<MediaSource> sources;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    connStop_.request_stop();
    viewers.swap(viewers_);
    // A dial still running sees closed_ when it ends and releases its own source.
    for (auto& [id, slot] : sources_)
      if (slot->src) sources.push_back(*std::exchange(slot->src, std::nullopt));
    sources_.clear();
  }
  // Viewers first: they stop reading the tracks before the sources go away.
  for (auto& [id, e] : viewers) e->pc->close();
  for (auto& s : sources)
    if (s.close) s.close();
  logf("[CloudMedia] media bridge closed: released {} viewer(s) and {} source(s)", viewers.size(), sources.size());
  // Cancelled dials end within moments. When the last reference went on a dial thread, that
  // thread is let go instead of joined.
  dials_.stopAndJoin();
}

// The caller must hold mu_, and must close the returned entries after releasing it. A viewer that
// has been connected once is never taken, whatever its present state. An age of zero takes every
// viewer that has not connected yet.
std::vector<CloudMediaBridge::Entry> CloudMediaBridge::takeUnconnected(Duration age, MonoTime now) {
  std::vector<Entry> out;
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    if (!it->second->everConnected && now - it->second->created >= age) {
      out.push_back(it->second);
      it = viewers_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void CloudMediaBridge::connectionEnded(std::optional<uint64_t> connection) {
  std::vector<Entry> unfinished;
  Sender dropped;  // goes after the locks: whatever it holds may call back in as it goes
  {
    std::lock_guard s(sendMu_);
    std::lock_guard l(mu_);
    if (closed_ || (connection && *connection != connection_)) return;
    dropped = std::exchange(send_, nullptr);
    ++connection_;  // the ended connection's number is never current again
    connStop_.request_stop();
    connStop_ = std::stop_source();
    unfinished = takeUnconnected(Duration::zero(), opts_.env->clock->monotonic());
  }
  for (auto& e : unfinished) e->pc->close();
  size_t kept = viewerCount();
  logf("[CloudMedia] signalling connection ended: {} viewer(s) keep playing, {} unfinished exchange(s) dropped", kept,
       unfinished.size());
}

// Ends the old connection first, which raises the number, then installs the new sender and
// identity. Connected viewers and their sources stay. The returned number is what the caller must
// later pass to connectionEnded.
uint64_t CloudMediaBridge::rebind(std::string selfID, Sender send) {
  connectionEnded();
  std::lock_guard s(sendMu_);
  std::lock_guard l(mu_);
  send_ = std::move(send);
  selfID_ = std::move(selfID);
  return connection_;
}

uint64_t CloudMediaBridge::connection() const {
  std::lock_guard l(mu_);
  return connection_;
}

void CloudMediaBridge::sendPayload(const std::string& target, const std::string& json) {
  Sender send;
  {
    std::lock_guard s(sendMu_);
    send = send_;
  }
  // With no lock held: a sender may end holding the last reference to its signalling client,
  // whose end calls back into connectionEnded and joins its reader, which may be sending here.
  // A send that overlaps a rebind goes out on the connection it was meant for, or fails there.
  if (send) (void)send(target, json);  // a failed send is not retried: the viewer may pull again
}

size_t CloudMediaBridge::viewerCount() const {
  std::lock_guard l(mu_);
  return viewers_.size();
}
bool CloudMediaBridge::hasViewer(const std::string& viewer) const {
  std::lock_guard l(mu_);
  return viewers_.contains(viewer);
}
size_t CloudMediaBridge::sourceCount() const {
  std::lock_guard l(mu_);
  // A slot that is still dialling has no source yet and is not counted.
  return static_cast<size_t>(std::ranges::count_if(sources_, [](const auto& kv) { return kv.second->src.has_value(); }));
}
size_t CloudMediaBridge::dialsRunning() const { return dials_.running(); }

void CloudMediaBridge::onLocalCandidate(const std::string& viewer, const std::weak_ptr<ViewerSession>& weak,
                                        const ICECandidateInit& c) {
  auto entry = weak.lock();
  if (!entry) return;
  {
    std::lock_guard l(mu_);
    if (!entry->offerSent) {
      // The stack gathers a handful; more than the cap would be a stack gone wrong.
      if (entry->heldLocal.size() < opts_.maxHeldCandidates) entry->heldLocal.push_back(c);
      return;
    }
  }
  sendPayload(viewer, candidatePayload(c));
}

void CloudMediaBridge::trace(const std::string& viewer, const ViewerSession& e, std::string_view stage) const {
  if (!debugLoggingEnabled()) return;
  const MonoTime pulled{Duration(e.pulledNs.load(std::memory_order_relaxed))};
  debugLog("[PullTrace] viewer {} {} +{} ms", viewer, stage,
           std::chrono::duration_cast<std::chrono::milliseconds>(opts_.env->clock->monotonic() - pulled).count());
}

void CloudMediaBridge::traceDelivery(const std::string& viewer, const Entry& e, const std::shared_ptr<RTPTrack>& track) {
  if (!debugLoggingEnabled()) return;
  struct Seen {
    uint64_t id = 0;
    bool packet = false;
  };
  auto seen = std::make_shared<Seen>();
  std::weak_ptr<CloudMediaBridge> self = weak_from_this();
  std::weak_ptr<ViewerSession> weak = e;
  std::weak_ptr<RTPTrack> weakTrack = track;
  seen->id = track->attach([self, weak, weakTrack, seen, viewer, encoding = track->codec().encodingName](
                               std::span<const uint8_t> p) {
    auto b = self.lock();
    auto entry = weak.lock();
    bool done = !b || !entry;
    if (!done) {
      bool connected;
      {
        std::lock_guard l(b->mu_);
        connected = entry->everConnected;
      }
      if (!connected) return;
      if (!seen->packet) {
        seen->packet = true;
        b->trace(viewer, *entry, "first packet to the connected viewer");
      }
      if (rtpStartsKeyframe(encoding, p)) {
        b->trace(viewer, *entry, "first keyframe to the connected viewer");
        done = true;
      }
    }
    if (done)
      if (auto t = weakTrack.lock()) t->detach(seen->id);
  });
}

void CloudMediaBridge::onConnectionState(const std::string& viewer, const std::weak_ptr<ViewerSession>& weak,
                                         const std::string& state) {
  logf("[CloudMedia] viewer {} connection: {}", viewer, state);
  auto entry = weak.lock();
  if (!entry) return;
  std::shared_ptr<PeerConnection> drop;
  std::shared_ptr<RTPTrack> joined;
  {
    std::lock_guard l(mu_);
    if (state == "connected" && !entry->everConnected) {
      entry->everConnected = true;
      joined = entry->track;
    }
    if (state == "failed" || state == "closed") {
      auto it = viewers_.find(viewer);
      if (it != viewers_.end() && it->second == entry) viewers_.erase(it);
      drop = entry->pc;
    }
  }
  if (joined) {
    trace(viewer, *entry, "connected (ICE and DTLS)");
    // What the viewer gets first is the middle of a picture group, which it cannot decode:
    // the keyframe it would ask for once it notices is asked for now.
    if (joined->requestKeyframeForNewReceiver()) trace(viewer, *entry, "keyframe requested upstream");
  }
  // The entry is gone; its connection is released too (teardown runs on the engine's loop).
  if (drop) drop->close();
}

Result<CloudMediaBridge::Entry> CloudMediaBridge::getOrCreate(const std::string& viewer) {
  std::vector<Entry> stale;
  Result<Entry> out = fail("media bridge closed");
  bool refused = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return out;
    if (auto it = viewers_.find(viewer); it != viewers_.end()) return it->second;

    const MonoTime now = opts_.env->clock->monotonic();
    if (viewers_.size() >= opts_.maxViewers) stale = takeUnconnected(std::min(opts_.exchangeLimit, opts_.strayLimit), now);
    if (viewers_.size() >= opts_.maxViewers) {
      refused = true;
      out = fail(ErrorCode::ViewerLimit, fmt::format("{} viewers already", viewers_.size()));
    } else {
      PeerConnectionConfig cfg;
      cfg.iceServers = opts_.iceServers ? opts_.iceServers() : std::vector<ICEServer>{};
      cfg.silenceLimit = opts_.viewerSilenceLimit;
      cfg.env = opts_.env;
      auto pc = PeerConnection::create(engine_, cfg);
      if (!pc) {
        out = fail(pc.error());
      } else {
        auto entry = std::make_shared<ViewerSession>();
        entry->pc = std::move(*pc);
        entry->created = now;
        viewers_[viewer] = entry;
        std::weak_ptr<CloudMediaBridge> self = weak_from_this();
        std::weak_ptr<ViewerSession> weak = entry;
        entry->pc->setOnICECandidate([self, viewer, weak](const ICECandidateInit& c) {
          if (auto b = self.lock()) b->onLocalCandidate(viewer, weak, c);
        });
        entry->pc->setOnSignalingState([viewer, debug = opts_.debugSignal](const std::string& s) {
          if (debug) logf("[CloudMedia][dbg] viewer {} signaling: {}", viewer, s);
        });
        entry->pc->setOnICEConnectionState([self, weak, viewer, debug = opts_.debugSignal](const std::string& s) {
          if (debug) logf("[CloudMedia][dbg] viewer {} ice: {}", viewer, s);
          if (s != "connected") return;
          if (auto b = self.lock())
            if (auto e = weak.lock()) b->trace(viewer, *e, "ICE connected");
        });
        entry->pc->setOnConnectionState([self, viewer, weak](const std::string& s) {
          if (auto b = self.lock()) b->onConnectionState(viewer, weak, s);
        });
        out = entry;
      }
    }
  }
  for (auto& e : stale) e->pc->close();
  if (refused) {
    if (size_t n = refusedLog_.note())
      logf("[CloudMedia] viewer {} refused: {} viewers is the most served at once ({} refused since the last such line)",
           viewer, opts_.maxViewers, n);
  }
  return out;
}

void CloudMediaBridge::servePull(const std::string& viewer, const std::string& stream) {
  const MonoTime arrived = opts_.env->clock->monotonic();
  auto entry = getOrCreate(viewer);
  if (!entry) {
    // A refusal at the cap was logged (at most once a minute) where it happened.
    if (!hasViewer(viewer) && !entry.error().is(ErrorCode::ViewerLimit))
      logf("[CloudMedia] pc create for {}: {}", viewer, entry.error().text);
    return;
  }
  const Entry& e = *entry;
  std::optional<MediaSource> live, ended;
  bool dial = false;
  std::stop_token token;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    if (e->offering) return;  // this viewer's earlier pull is still waiting for its source
    e->pulledNs.store(arrived.time_since_epoch().count(), std::memory_order_relaxed);
    e->stream = stream;
    auto& slot = sources_[stream];
    if (!slot) slot = std::make_shared<SourceSlot>();
    slot->idleSince = MonoTime{};
    if (slot->src && slot->src->ended() && !slot->dialing) ended = std::exchange(slot->src, std::nullopt);
    if (slot->src) {
      live = *slot->src;
    } else {
      slot->waiting.emplace_back(viewer, e);
      e->offering = true;
      if (!slot->dialing) {
        slot->dialing = dial = true;
        token = connStop_.get_token();
      }
    }
  }
  if (ended) {
    logf("[CloudMedia] source for {} ended upstream — re-dialling", stream);
    if (ended->close) ended->close();
  }
  trace(viewer, *e, "viewer connection made");
  if (live) {
    trace(viewer, *e, "source live");
    offer(viewer, e, *live);
    return;
  }
  trace(viewer, *e, dial ? "dial started" : "waiting for the dial");
  if (dial) startDial(stream, token);
}

// The factory may block, so it runs on a dial thread with a copy of itself and only a weak
// reference to the bridge. If the bridge is gone when the source is ready, the source is closed
// right there.
void CloudMediaBridge::startDial(const std::string& stream, std::stop_token token) {
  std::weak_ptr<CloudMediaBridge> self = weak_from_this();
  auto started = dials_.spawn([self, factory = newSource_, stream, token](std::stop_token closing) {
    // Cancelled when the signalling connection that asked for it ends, or the bridge closes.
    std::stop_source cancel;
    // The factory takes one token, so two stop signals are joined into one. A callback registered
    // on a token that has already fired runs immediately, so a stop that came before the thread
    // started is not missed.
    std::stop_callback onEnd(token, [&cancel] { cancel.request_stop(); });
    std::stop_callback onClose(closing, [&cancel] { cancel.request_stop(); });
    Result<MediaSource> src = factory(stream, cancel.get_token());
    if (auto b = self.lock()) {
      b->dialDone(stream, std::move(src));
    } else if (src && src->close) {
      src->close();
    }
  });
  // A dial that could not start is reported like one that failed. Otherwise the slot would stay
  // marked as dialling and later pulls would wait for ever.
  if (!started) dialDone(stream, fail(started.error()));
}

void CloudMediaBridge::dialDone(const std::string& stream, Result<MediaSource> src) {
  std::vector<std::pair<std::string, Entry>> ready;
  std::optional<MediaSource> unused;
  {
    std::lock_guard l(mu_);
    std::shared_ptr<SourceSlot> slot;
    if (auto it = sources_.find(stream); it != sources_.end()) slot = it->second;
    std::vector<std::pair<std::string, std::weak_ptr<ViewerSession>>> waiting;
    if (slot) {
      slot->dialing = false;
      waiting.swap(slot->waiting);
    }
    for (auto& [viewer, weak] : waiting) {
      auto e = weak.lock();
      if (!e) continue;
      e->offering = false;
      // A viewer dropped meanwhile (its signalling connection ended, it failed) gets nothing.
      if (auto it = viewers_.find(viewer); src && it != viewers_.end() && it->second == e) ready.emplace_back(viewer, e);
    }
    if (src && slot && !closed_) slot->src = *src;
    else if (src) unused = *src;
  }
  if (!src) {
    logf("[CloudMedia] source for {}: {}", stream, src.error().text);
    return;
  }
  if (unused) {
    if (unused->close) unused->close();
    return;
  }
  for (auto& [viewer, e] : ready) {
    trace(viewer, *e, "source live");
    offer(viewer, e, *src);
  }
}

void CloudMediaBridge::offer(const std::string& viewer, const Entry& e, const MediaSource& src) {
  {
    std::unique_lock l(mu_);
    if (!e->hasTrack) {
      auto r = e->pc->addTrack(src.track);
      if (!r) {
        l.unlock();
        logf("[CloudMedia] add track: {}", r.error().text);
        return;
      }
      e->hasTrack = true;
      e->track = src.track;
      l.unlock();
      traceDelivery(viewer, e, src.track);
    }
  }
  auto offer = e->pc->createOffer();
  if (!offer) {
    logf("[CloudMedia] offer: {}", offer.error().text);
    return;
  }
  {
    // Candidates gathered from here on wait until the offer has gone out.
    std::lock_guard l(mu_);
    e->offerSent = false;
  }
  if (auto r = e->pc->setLocalDescription("offer", *offer); !r) {
    logf("[CloudMedia] set local offer: {}", r.error().text);
    return;
  }
  if (!src.msid.empty()) {
    std::string self;
    {
      std::lock_guard s(sendMu_);
      self = selfID_;
    }
    JSONWriter w;
    w.beginObject()
        .field("type", "streamTrackMap")
        .field("streamId", e->stream)
        .field("msid", src.msid)
        .field("originatingPeerId", self)
        .endObject();
    sendPayload(viewer, w.take());
  }
  logf("[CloudMedia] serving {} to viewer {} (offering)", e->stream, viewer);
  JSONWriter w;
  w.beginObject().key("sdp").beginObject().field("type", "offer").field("sdp", *offer).endObject().endObject();
  sendPayload(viewer, w.take());
  trace(viewer, *e, "offer sent");

  std::vector<ICECandidateInit> held;
  {
    std::lock_guard l(mu_);
    e->offerSent = true;
    held.swap(e->heldLocal);
  }
  for (auto& c : held) sendPayload(viewer, candidatePayload(c));
}

void CloudMediaBridge::handleSignal(const std::string& viewer, const boost::json::object& payload) {
  const boost::json::value* sdpVal = findMember(payload, "sdp");
  const boost::json::value* candVal = findMember(payload, "candidate");
  if (opts_.debugSignal) {
    std::string kind = "other";
    if (sdpVal && sdpVal->is_object()) kind = "sdp/" + stringMember(sdpVal->get_object(), "type");
    else if (candVal) kind = "candidate";
    bool exists = hasViewer(viewer);
    logf("[CloudMedia][dbg] signal {} from {} (session exists={})", kind, viewer, exists);
  }
  const auto oversize = [&](std::string_view what, size_t bytes, size_t limit) {
    if (bytes <= limit) return false;
    if (size_t n = oversizeLog_.note())
      logf("[CloudMedia] {} from {} dropped: {} bytes, over the {} a viewer may send ({} dropped since the last such line)",
           what, viewer, bytes, limit, n);
    return true;
  };
  auto entry = getOrCreate(viewer);
  if (!entry) return;
  auto& e = *entry;

  if (sdpVal && sdpVal->is_object()) {
    const auto& d = sdpVal->get_object();
    std::string type = stringMember(d, "type");
    std::string text = stringMember(d, "sdp");
    if (type != "answer" || text.empty() || oversize("answer", text.size(), kMaxViewerSDPBytes)) return;
    trace(viewer, *e, "answer received");
    if (auto r = e->pc->setRemoteDescription("answer", text); !r) {
      logf("[CloudMedia] set remote answer from {}: {}", viewer, r.error().text);
      return;
    }
    flushCandidates(e);
    return;
  }
  if (const boost::json::object* c = objectMember(payload, "candidate")) {
    std::string line = stringMember(*c, "candidate");
    if (line.empty()) return;
    ICECandidateInit init;
    init.candidate = line;
    if (const auto* mid = findMember(*c, "sdpMid"); mid && mid->is_string()) init.sdpMid = std::string(mid->get_string());
    if (oversize("candidate", init.candidate.size() + (init.sdpMid ? init.sdpMid->size() : 0), kMaxViewerCandidateBytes)) return;
    init.sdpMLineIndex = candidateMLineIndex(findMember(*c, "sdpMLineIndex"));
    std::unique_lock l(mu_);
    if (e->haveRemote) {
      l.unlock();
      (void)e->pc->addICECandidate(init);  // errors ignored
    } else if (e->pending.size() < opts_.maxHeldCandidates) {
      e->pending.push_back(std::move(init));
    } else {
      l.unlock();
      if (size_t n = heldLog_.note())
        logf("[CloudMedia] candidate from {} dropped: {} already wait for its answer ({} dropped since the last such line)",
             viewer, opts_.maxHeldCandidates, n);
    }
  }
}

void CloudMediaBridge::flushCandidates(const Entry& entry) {
  std::vector<ICECandidateInit> pending;
  {
    std::lock_guard l(mu_);
    entry->haveRemote = true;
    pending.swap(entry->pending);
  }
  for (auto& c : pending) (void)entry->pc->addICECandidate(c);
}

// Called by the periodic sweep. It drops viewers that never connected, then sources nobody
// watches, and after such a release asks for freed memory to be returned once no viewers remain.
void CloudMediaBridge::expireIdle() {
  const MonoTime now = opts_.env->clock->monotonic();
  std::vector<Entry> stale;
  std::vector<MediaSource> idle;
  bool trim = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    stale = takeUnconnected(opts_.strayLimit, now);
    // Built after the stale viewers are gone, so that they do not keep a source alive.
    std::set<std::string> watched;
    for (const auto& [id, e] : viewers_)
      if (!e->stream.empty()) watched.insert(e->stream);
    for (auto it = sources_.begin(); it != sources_.end();) {
      auto& slot = *it->second;
      // A dial or a viewer resets the idle time, so a source has to be unwatched for the whole
      // limit again before it is released.
      if (slot.dialing || watched.contains(it->first)) {
        slot.idleSince = MonoTime{};
        ++it;
        continue;
      }
      // What a failed dial leaves behind: a slot with neither a source nor anyone to wait for.
      if (!slot.src) {
        it = sources_.erase(it);
        continue;
      }
      // Idle time counts from the first sweep that finds the source unwatched, not from the moment
      // its last viewer left, so the release can come somewhat later than the limit.
      if (slot.idleSince == MonoTime{}) slot.idleSince = now;
      if (slot.src->ended() || now - slot.idleSince >= opts_.sourceIdleLimit) {
        idle.push_back(*slot.src);
        it = sources_.erase(it);
      } else {
        ++it;
      }
    }
    if (!stale.empty() || !idle.empty()) releasedSinceTrim_ = true;
    // Pipelines are torn down on the engine's loop after their release: by the next sweep the
    // memory they held is free and can go back to the system.
    else if (releasedSinceTrim_ && viewers_.empty()) {
      // Cleared so that memory is returned once after a release and not on every sweep of an empty
      // bridge.
      releasedSinceTrim_ = false;
      trim = true;
    }
  }
  for (auto& e : stale) e->pc->close();
  for (auto& s : idle)
    if (s.close) s.close();
  if (!stale.empty() || !idle.empty())
    logf("[CloudMedia] released {} viewer entr{} that never connected and {} source(s) nobody watched", stale.size(),
         stale.size() == 1 ? "y" : "ies", idle.size());
  if (trim) {
    const bool returned = returnFreeMemory();
    logf("[CloudMedia] no viewers left: {}", returned ? "free memory returned to the system" : "no free memory to return");
  }
}

PullHandler makeEgressPullHandler(std::shared_ptr<CloudPullServer> pull, std::shared_ptr<CloudMediaBridge> bridge) {
  return [pull = std::move(pull), bridge = std::move(bridge)](const PullRequest& req) {
    if (pull->validate(req)) bridge->servePull(req.requesterID, req.streamID);
  };
}

namespace {

// Held by the handlers a connection's client keeps: when the client goes, so does the link,
// and the bridge learns that the connection ended.
struct ConnectionLink {
  ConnectionLink(std::shared_ptr<CloudMediaBridge> b, uint64_t c) : bridge(std::move(b)), connection(c) {}
  ~ConnectionLink() { bridge->connectionEnded(connection); }
  // Each destruction reports an end, so the link is not copied: its holders share one object, and
  // the report comes when the last of them lets go.
  ConnectionLink(const ConnectionLink&) = delete;
  ConnectionLink& operator=(const ConnectionLink&) = delete;
  const std::shared_ptr<CloudMediaBridge> bridge;
  const uint64_t connection;
};

}  // namespace

MediaPathInstaller makeMediaPathInstaller(std::shared_ptr<WebRTCEngine> engine, MediaBridgeSettings media,
                                          const Env& env, WHEPOptions whep, std::function<size_t()>* viewers) {
  whep.env = &env;
  struct Shared {
    std::mutex mu;
    std::shared_ptr<CloudMediaBridge> bridge;
    std::string description;
    bool refusalLogged = false;
  };
  auto shared = std::make_shared<Shared>();
  if (viewers != nullptr) {
    *viewers = [weak = std::weak_ptr<Shared>(shared)]() -> size_t {
      auto s = weak.lock();
      if (!s) return 0;
      std::shared_ptr<CloudMediaBridge> bridge;
      {
        std::lock_guard l(s->mu);
        bridge = s->bridge;
      }
      return bridge ? bridge->viewerCount() : 0;
    };
  }
  return [engine = std::move(engine), media = std::move(media), env = &env, whep, shared](const std::shared_ptr<CloudWSPublisher>& client,
                                                    std::shared_ptr<CloudPullServer> pull, std::stop_token processStop,
                                                    const PrepareStreamHook& prepare) -> bool {
    SourceFactory factory;
    std::string description;
    const std::string& base = media.whepBase;
    const std::string& ivf = media.testIVF;
    if (!base.empty()) {
      if (auto why = whepBaseProblem(base)) {
        std::lock_guard l(shared->mu);
        if (!std::exchange(shared->refusalLogged, true))
          logf("[CloudEgress] VELORAND_EGRESS_WHEP_BASE {} refused: {}; cloud viewers get no media", quote(base), *why);
        return false;
      }
      factory = whepSource(engine, processStop, base, whep);
      if (prepare) factory = withPrepare(prepare, std::move(factory));
      description = "WHEP source " + base;
    } else if (!ivf.empty()) {
      factory = loopingIVFSource(engine, processStop, ivf);
      description = "synthetic source " + ivf;
    } else {
      return false;
    }
    std::weak_ptr<CloudWSPublisher> weak = client;
    CloudMediaBridge::Sender send = [weak](const std::string& target, const std::string& json) -> Result<> {
      auto c = weak.lock();
      if (!c) return fail("not connected");
      return c->sendControl(target, json);
    };
    std::shared_ptr<CloudMediaBridge> bridge, replaced;
    uint64_t connection = 0;
    {
      std::lock_guard l(shared->mu);
      if (shared->bridge && shared->description == description) {
        bridge = shared->bridge;
        connection = bridge->rebind(client->selfID(), std::move(send));
      } else {
        replaced = std::exchange(shared->bridge, nullptr);
        CloudMediaBridge::Options opts;
        opts.iceServers = [turn = media.turn] { return egressICEServers(turn); };
        opts.debugSignal = media.debugSignal;
        opts.env = env;
        bridge = CloudMediaBridge::create(engine, processStop, client->selfID(), std::move(factory), std::move(send),
                                          std::move(opts));
        shared->bridge = bridge;
        shared->description = description;
        connection = bridge->connection();
      }
    }
    if (replaced) replaced->close();  // its source is not this connection's any more
    auto link = std::make_shared<ConnectionLink>(bridge, connection);
    client->setOnSignal([link](const std::string& sender, const boost::json::object& payload) {
      link->bridge->handleSignal(sender, payload);
    });
    client->setOnPull([link, serve = makeEgressPullHandler(std::move(pull), bridge)](const PullRequest& req) {
      serve(req);
    });
    logf("[CloudEgress] media bridge active ({})", description);
    return true;
  };
}

}  // namespace velorand
