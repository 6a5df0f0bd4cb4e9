#include "cloud/cloud_media_bridge.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/strings.h"

namespace velorand {

namespace {

bool debugSignal() {
  auto v = getEnv("VELORAND_DEBUG_SIGNAL");
  return v && *v == "1";
}

std::string envOr(const char* name, const char* fallback) {
  auto v = getEnv(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

std::string candidatePayload(const IceCandidateInit& c) {
  JsonWriter w;
  w.beginObject().key("candidate").beginObject().field("candidate", c.candidate);
  if (c.sdpMid) w.field("sdpMid", *c.sdpMid);
  if (c.sdpMLineIndex) w.field("sdpMLineIndex", int64_t(*c.sdpMLineIndex));
  w.endObject().endObject();
  return w.take();
}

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

std::vector<IceServer> egressICEServers() {
  std::vector<IceServer> out;
  out.push_back(IceServer{{std::string("stun:") + kEgressStunHost + ":19302"}, "", ""});
  auto disable = getEnv("VELORAND_TURN_DISABLE");
  if (disable && !disable->empty()) return out;
  std::string host = envOr("VELORAND_TURN_HOST", kEgressTurnHost);
  out.push_back(IceServer{{"turn:" + host + ":3478?transport=udp", "turn:" + host + ":3478?transport=tcp"},
                          envOr("VELORAND_TURN_USER", kEgressTurnUser), envOr("VELORAND_TURN_PASS", kEgressTurnPass)});
  return out;
}

CloudMediaBridge::CloudMediaBridge(std::shared_ptr<WebRTCEngine> engine, std::stop_token ctx, std::string selfID,
                                   SourceFactory newSource, Sender send, Options opts)
    : engine_(std::move(engine)),
      ctx_(ctx),
      selfID_(std::move(selfID)),
      newSource_(std::move(newSource)),
      opts_(std::move(opts)),
      send_(std::move(send)) {}

std::shared_ptr<CloudMediaBridge> CloudMediaBridge::create(std::shared_ptr<WebRTCEngine> engine, std::stop_token ctx,
                                                           std::string selfID, SourceFactory newSource, Sender send,
                                                           Options opts) {
  // The first viewer should find the ICE servers' addresses already known.
  if (opts.iceServers && engine) {
    for (const auto& server : opts.iceServers())
      for (const auto& url : server.urls)
        if (auto h = findIceURLHost(url); h && !h->literal) engine->iceHosts().prefetch(url.substr(h->pos, h->len));
  }
  return std::shared_ptr<CloudMediaBridge>(new CloudMediaBridge(std::move(engine), ctx, std::move(selfID),
                                                                std::move(newSource), std::move(send),
                                                                std::move(opts)));
}

CloudMediaBridge::~CloudMediaBridge() { Close(); }

void CloudMediaBridge::Close() {
  {
    std::lock_guard s(sendMu_);
    send_ = nullptr;
  }
  std::map<std::string, Entry> viewers;
  std::vector<MediaSource> sources;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    viewers.swap(viewers_);
    // A dial still running sees closed_ when it ends and releases its own source.
    for (auto& [id, slot] : sources_)
      if (slot->src) sources.push_back(*std::exchange(slot->src, std::nullopt));
    sources_.clear();
  }
  // Viewers first: they stop reading the tracks before the sources go away.
  for (auto& [id, e] : viewers) e->pc->Close();
  for (auto& s : sources)
    if (s.close) s.close();
  logf("[CloudMedia] media bridge closed: released {} viewer(s) and {} source(s)", viewers.size(), sources.size());
}

void CloudMediaBridge::sendPayload(const std::string& target, const std::string& json) {
  std::lock_guard s(sendMu_);
  if (send_) (void)send_(target, json);  // a failed send is not retried: the viewer may pull again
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
  return static_cast<size_t>(std::ranges::count_if(sources_, [](const auto& kv) { return kv.second->src.has_value(); }));
}

void CloudMediaBridge::onLocalCandidate(const std::string& viewer, const std::weak_ptr<ViewerSession>& weak,
                                        const IceCandidateInit& c) {
  auto entry = weak.lock();
  if (!entry) return;
  {
    std::lock_guard l(mu_);
    if (!entry->offerSent) {
      entry->heldLocal.push_back(c);
      return;
    }
  }
  sendPayload(viewer, candidatePayload(c));
}

void CloudMediaBridge::onConnectionState(const std::string& viewer, const std::weak_ptr<ViewerSession>& weak,
                                         const std::string& state) {
  logf("[CloudMedia] viewer {} connection: {}", viewer, state);
  auto entry = weak.lock();
  if (!entry) return;
  std::shared_ptr<PeerConnection> drop;
  {
    std::lock_guard l(mu_);
    if (state == "connected") entry->everConnected = true;
    if (state != "failed" && state != "closed") return;
    auto it = viewers_.find(viewer);
    if (it != viewers_.end() && it->second == entry) viewers_.erase(it);
    drop = entry->pc;
  }
  // The entry is gone; its connection is released too (teardown runs on the engine's loop).
  drop->Close();
}

Result<CloudMediaBridge::Entry> CloudMediaBridge::getOrCreate(const std::string& viewer) {
  std::vector<Entry> stale;
  Result<Entry> out = fail("media bridge closed");
  {
    std::lock_guard l(mu_);
    if (closed_) return out;
    if (auto it = viewers_.find(viewer); it != viewers_.end()) return it->second;

    auto now = std::chrono::steady_clock::now();
    for (auto it = viewers_.begin(); it != viewers_.end();) {
      if (!it->second->everConnected && now - it->second->created > opts_.strayLimit) {
        stale.push_back(it->second);
        it = viewers_.erase(it);
      } else {
        ++it;
      }
    }

    PeerConnectionConfig cfg;
    cfg.iceServers = opts_.iceServers ? opts_.iceServers() : std::vector<IceServer>{};
    cfg.silenceLimit = opts_.viewerSilenceLimit;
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
      entry->pc->SetOnIceCandidate([self, viewer, weak](const IceCandidateInit& c) {
        if (auto b = self.lock()) b->onLocalCandidate(viewer, weak, c);
      });
      entry->pc->SetOnSignalingState([viewer](const std::string& s) {
        if (debugSignal()) logf("[CloudMedia][dbg] viewer {} signaling: {}", viewer, s);
      });
      entry->pc->SetOnIceConnectionState([viewer](const std::string& s) {
        if (debugSignal()) logf("[CloudMedia][dbg] viewer {} ice: {}", viewer, s);
      });
      entry->pc->SetOnConnectionState([self, viewer, weak](const std::string& s) {
        if (auto b = self.lock()) b->onConnectionState(viewer, weak, s);
      });
      out = entry;
    }
  }
  for (auto& e : stale) e->pc->Close();
  return out;
}

Result<MediaSource> CloudMediaBridge::getSource(const std::string& stream) {
  std::shared_ptr<SourceSlot> slot;
  {
    std::lock_guard l(mu_);
    if (closed_) return fail("media bridge closed");
    auto& s = sources_[stream];
    if (!s) s = std::make_shared<SourceSlot>();
    slot = s;
  }
  std::lock_guard dialing(slot->dial);
  std::optional<MediaSource> ended;
  {
    std::lock_guard l(mu_);
    if (closed_) return fail("media bridge closed");
    if (slot->src && !slot->src->ended()) return *slot->src;
    if (slot->src) {
      logf("[CloudMedia] source for {} ended upstream — re-dialling", stream);
      ended = std::exchange(slot->src, std::nullopt);
    }
  }
  if (ended && ended->close) ended->close();
  auto s = newSource_(stream);
  if (!s) return fail(s.error());
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      slot->src = *s;
      return *s;
    }
  }
  if (s->close) s->close();
  return fail("media bridge closed");
}

void CloudMediaBridge::ServePull(const std::string& viewer, const std::string& stream) {
  auto entry = getOrCreate(viewer);
  if (!entry) {
    logf("[CloudMedia] pc create for {}: {}", viewer, entry.error().text);
    return;
  }
  auto src = getSource(stream);
  if (!src) {
    logf("[CloudMedia] source for {}: {}", stream, src.error().text);
    return;
  }
  auto& e = *entry;
  {
    std::unique_lock l(mu_);
    if (!e->hasTrack) {
      auto r = e->pc->AddTrack(src->track);
      if (!r) {
        l.unlock();
        logf("[CloudMedia] add track: {}", r.error().text);
        return;
      }
      e->hasTrack = true;
    }
  }
  auto offer = e->pc->CreateOffer();
  if (!offer) {
    logf("[CloudMedia] offer: {}", offer.error().text);
    return;
  }
  {
    // Candidates gathered from here on wait until the offer has gone out.
    std::lock_guard l(mu_);
    e->offerSent = false;
  }
  if (auto r = e->pc->SetLocalDescription("offer", *offer); !r) {
    logf("[CloudMedia] set local offer: {}", r.error().text);
    return;
  }
  if (!src->msid.empty()) {
    JsonWriter w;
    w.beginObject()
        .field("type", "streamTrackMap")
        .field("streamId", stream)
        .field("msid", src->msid)
        .field("originatingPeerId", selfID_)
        .endObject();
    sendPayload(viewer, w.take());
  }
  logf("[CloudMedia] serving {} to viewer {} (offering)", stream, viewer);
  JsonWriter w;
  w.beginObject().key("sdp").beginObject().field("type", "offer").field("sdp", *offer).endObject().endObject();
  sendPayload(viewer, w.take());

  std::vector<IceCandidateInit> held;
  {
    std::lock_guard l(mu_);
    e->offerSent = true;
    held.swap(e->heldLocal);
  }
  for (auto& c : held) sendPayload(viewer, candidatePayload(c));
}

void CloudMediaBridge::HandleSignal(const std::string& viewer, const boost::json::object& payload) {
  const boost::json::value* sdpVal = findMember(payload, "sdp");
  const boost::json::value* candVal = findMember(payload, "candidate");
  if (debugSignal()) {
    std::string kind = "other";
    if (sdpVal && sdpVal->is_object()) kind = "sdp/" + stringMember(sdpVal->get_object(), "type");
    else if (candVal) kind = "candidate";
    bool exists = hasViewer(viewer);
    logf("[CloudMedia][dbg] signal {} from {} (session exists={})", kind, viewer, exists);
  }
  auto entry = getOrCreate(viewer);
  if (!entry) return;
  auto& e = *entry;

  if (sdpVal && sdpVal->is_object()) {
    const auto& d = sdpVal->get_object();
    std::string type = stringMember(d, "type");
    std::string text = stringMember(d, "sdp");
    if (type != "answer" || text.empty()) return;
    if (auto r = e->pc->SetRemoteDescription("answer", text); !r) {
      logf("[CloudMedia] set remote answer from {}: {}", viewer, r.error().text);
      return;
    }
    flushCandidates(e);
    return;
  }
  if (const boost::json::object* c = objectMember(payload, "candidate")) {
    std::string line = stringMember(*c, "candidate");
    if (line.empty()) return;
    IceCandidateInit init;
    init.candidate = line;
    if (const auto* mid = findMember(*c, "sdpMid"); mid && mid->is_string()) init.sdpMid = std::string(mid->get_string());
    if (const auto* idx = findMember(*c, "sdpMLineIndex"); idx && idx->is_number()) {
      double d = idx->to_number<double>();
      init.sdpMLineIndex = static_cast<uint16_t>(static_cast<int64_t>(std::trunc(d)));
    }
    std::unique_lock l(mu_);
    if (e->haveRemote) {
      l.unlock();
      (void)e->pc->AddIceCandidate(init);  // errors ignored
    } else {
      e->pending.push_back(std::move(init));
    }
  }
}

void CloudMediaBridge::flushCandidates(const Entry& entry) {
  std::vector<IceCandidateInit> pending;
  {
    std::lock_guard l(mu_);
    entry->haveRemote = true;
    pending.swap(entry->pending);
  }
  for (auto& c : pending) (void)entry->pc->AddIceCandidate(c);
}

PullHandler makeEgressPullHandler(std::shared_ptr<CloudPullServer> pull, std::shared_ptr<CloudMediaBridge> bridge) {
  return [pull = std::move(pull), bridge = std::move(bridge)](const PullRequest& req) {
    if (pull->Validate(req)) bridge->ServePull(req.RequesterID, req.StreamID);
  };
}

MediaPathInstaller makeMediaPathInstaller(std::shared_ptr<WebRTCEngine> engine, WHEPOptions whep) {
  return [engine = std::move(engine), whep](CloudWSPublisher& client, std::shared_ptr<CloudPullServer> pull,
                                            std::stop_token processStop, const PrepareStreamHook& prepare) -> bool {
    SourceFactory factory;
    std::string description;
    std::string base = getEnv("VELORAND_EGRESS_WHEP_BASE").value_or("");
    std::string ivf = getEnv("VELORAND_EGRESS_TEST_IVF").value_or("");
    if (!base.empty()) {
      factory = WHEPSource(engine, processStop, base, whep);
      if (prepare) factory = withPrepare(prepare, std::move(factory));
      description = "WHEP source " + base;
    } else if (!ivf.empty()) {
      factory = LoopingIVFSource(engine, processStop, ivf);
      description = "synthetic source " + ivf;
    } else {
      return false;
    }
    CloudWSPublisher* c = &client;  // the bridge lives inside the client's handlers
    auto bridge = CloudMediaBridge::create(engine, processStop, client.SelfID(), std::move(factory),
                                           [c](const std::string& target, const std::string& json) {
                                             return c->SendControl(target, json);
                                           });
    client.SetOnSignal([bridge](const std::string& sender, const boost::json::object& payload) {
      bridge->HandleSignal(sender, payload);
    });
    client.SetOnPull(makeEgressPullHandler(std::move(pull), bridge));
    logf("[CloudEgress] media bridge active ({})", description);
    return true;
  };
}

}  // namespace velorand
