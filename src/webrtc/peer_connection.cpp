#include "webrtc/peer_connection.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/gotext.h"
#include "base/log.h"
#include "base/threads.h"
#include "webrtc/gst_handles.h"
#include "webrtc/ice_host_cache.h"
#include "webrtc/sdp_msid.h"

namespace velorand {

namespace {

const char* connectionStateName(int s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

const char* iceConnectionStateName(int s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

const char* signalingStateName(int s) {
  switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE: return "stable";
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: return "closed";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return "have-local-offer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return "have-remote-offer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return "have-local-pranswer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return "have-remote-pranswer";
  }
  return "unknown";
}

// "stun:host:port" -> "stun://host:port"; "turn:host:port?transport=udp" with credentials ->
// "turn://user:pass@host:port?transport=udp", as webrtcbin takes them.
std::string escapeURIPart(const std::string& s) {
  return gsth::takeString(g_uri_escape_string(s.c_str(), nullptr, FALSE));
}

// The URL with its host name replaced by the host's address, so the ICE library never looks a
// name up itself; nullopt while the address is unknown. "turns:" keeps its name, which the TLS
// session is checked against.
std::optional<std::string> withHostAddress(ICEHostCache& hosts, const std::string& url) {
  if (url.rfind("turns:", 0) == 0) return url;
  auto h = findICEURLHost(url);
  if (!h || h->literal) return url;
  auto address = hosts.resolve(url.substr(h->pos, h->len));
  if (!address) return std::nullopt;
  return url.substr(0, h->pos) + *address + url.substr(h->pos + h->len);
}

bool hasProperty(gpointer obj, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

// Waits for a webrtcbin promise without tying the caller to it: the promise keeps its wait
// state alive on its own if the caller gives up first.
struct PromiseWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void onPromiseChanged(GstPromise*, gpointer data) {
  auto& w = *static_cast<std::shared_ptr<PromiseWait>*>(data);
  std::lock_guard l(w->mu);
  w->done = true;
  w->cv.notify_all();
}

void freePromiseWait(gpointer data) {
  std::unique_ptr<std::shared_ptr<PromiseWait>> owned(static_cast<std::shared_ptr<PromiseWait>*>(data));
}

constexpr auto kPromiseLimit = std::chrono::seconds(10);

// Emits through emit with a fresh promise and returns a copy of the reply (null when the
// reply is empty), or an error text from the reply.
Result<gsth::Structure> awaitPromise(const std::function<void(GstPromise*)>& emit, const char* what) {
  auto w = std::make_shared<PromiseWait>();
  auto holder = std::make_unique<std::shared_ptr<PromiseWait>>(w);
  gsth::Promise promise(gst_promise_new_with_change_func(onPromiseChanged, holder.release(), freePromiseWait));
  emit(promise.get());
  {
    std::unique_lock l(w->mu);
    if (!w->cv.wait_for(l, kPromiseLimit, [&] { return w->done; })) {
      gst_promise_interrupt(promise.get());
      return fail(std::string(what) + ": no answer from the WebRTC stack");
    }
  }
  if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED) return fail(std::string(what) + ": interrupted");
  const GstStructure* reply = gst_promise_get_reply(promise.get());
  if (!reply) return gsth::Structure();
  if (gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fail(text);
  }
  return gsth::Structure(gst_structure_copy(reply));
}

std::string codecCapsFields(const RTPCodec& c) {
  std::string s = "application/x-rtp,media=video,encoding-name=" + c.encodingName +
                  ",clock-rate=" + std::to_string(c.clockRate) + ",payload=" + std::to_string(c.payloadType);
  for (const auto& [k, v] : c.params) s += "," + k + "=(string)" + v;
  return s;
}

// The format parameters a viewer needs to accept the forwarded stream: H264's, VP9's and H265's
// profile-id, AV1's profile, level-idx and tier, H265's level-id and tier-flag.
const char* const kCodecParams[] = {"packetization-mode", "profile-level-id", "level-asymmetry-allowed",
                                    "profile-id", "profile", "level-idx", "tier", "level-id", "tier-flag"};

RTPCodec codecFromCaps(const GstCaps* caps) {
  RTPCodec c;
  if (!caps || gst_caps_get_size(caps) == 0) return c;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (const char* n = gst_structure_get_string(s, "encoding-name")) c.encodingName = n;
  gst_structure_get_int(s, "clock-rate", &c.clockRate);
  gst_structure_get_int(s, "payload", &c.payloadType);
  for (const char* k : kCodecParams) {
    if (const char* v = gst_structure_get_string(s, k)) c.params.emplace_back(k, v);
  }
  return c;
}

// A C callback's user data: the connection, weakly, so the pipeline never keeps it alive.
template <class T>
struct Weak {
  std::weak_ptr<T> w;
};
template <class T>
void freeWeak(gpointer data, GClosure*) {
  std::unique_ptr<Weak<T>> owned(static_cast<Weak<T>*>(data));
}

}  // namespace

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  std::shared_ptr<WebRTCEngine> engine;
  gsth::Obj<GstElement> pipeline;
  gsth::Obj<GstElement> webrtc;

  mutable std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;
  int gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  std::string connState = "new";
  // Set once at creation; shared with the receive callbacks, which mark arriving RTP.
  std::shared_ptr<PeerLiveness> liveness;
  std::function<void(const ICECandidateInit&)> onCandidate;
  std::function<void(const std::string&)> onConn, onICE, onSignaling;
  std::function<RemotePacketSink(const RemoteTrackInfo&)> onRemoteTrack;
  std::function<void()> onRemoteEnded;

  struct Attached {
    std::shared_ptr<RTPTrack> track;
    uint64_t sinkID;
  };
  std::vector<Attached> attached;

  // The last reference may go on one of the pipeline's own threads (a handler that was running
  // when the connection closed); finalising the pipeline there would join that very thread,
  // so the release goes to the engine's loop.
  ~Impl() {
    if (!engine || engine->onLoopThread()) return;
    auto held = std::make_shared<std::pair<gsth::Obj<GstElement>, gsth::Obj<GstElement>>>(std::move(webrtc),
                                                                                          std::move(pipeline));
    engine->post([held] { held->first.reset(), held->second.reset(); });
  }

  template <class Fn>
  void connect(gpointer obj, const char* signal, Fn cb) {
    g_signal_connect_data(obj, signal, G_CALLBACK(cb), new Weak<Impl>{weak_from_this()}, freeWeak<Impl>,
                          GConnectFlags(0));
  }

  template <class F>
  F handler(F Impl::*member) const {
    std::lock_guard l(mu);
    if (closed) return F();
    return this->*member;
  }

  void requestKeyframes() {
    std::vector<std::shared_ptr<RTPTrack>> tracks;
    {
      std::lock_guard l(mu);
      for (auto& a : attached) tracks.push_back(a.track);
    }
    for (auto& t : tracks) t->requestKeyframe();
  }

  std::optional<std::string> midOf(unsigned mline) const {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc.get(), "local-description", &desc, nullptr);
    if (!desc) return std::nullopt;
    std::optional<std::string> mid;
    if (mline < gst_sdp_message_medias_len(desc->sdp)) {
      const GstSDPMedia* m = gst_sdp_message_get_media(desc->sdp, mline);
      if (const char* v = gst_sdp_media_get_attribute_val(m, "mid")) mid = v;
    }
    gst_webrtc_session_description_free(desc);
    return mid;
  }
};

namespace {

using Impl = PeerConnection::Impl;

std::shared_ptr<Impl> lockImpl(gpointer data) { return static_cast<Weak<Impl>*>(data)->w.lock(); }

void onICECandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto impl = lockImpl(data);
  if (!impl || !candidate || !*candidate) return;
  auto fn = impl->handler(&Impl::onCandidate);
  if (!fn) return;
  ICECandidateInit c;
  c.candidate = candidate;
  if (c.candidate.rfind("a=", 0) == 0) c.candidate.erase(0, 2);
  c.sdpMLineIndex = static_cast<uint16_t>(mline);
  c.sdpMid = impl->midOf(mline);
  fn(c);
}

void onConnectionState(GObject*, GParamSpec*, gpointer data) {
  auto impl = lockImpl(data);
  if (!impl) return;
  int s = 0;
  g_object_get(impl->webrtc.get(), "connection-state", &s, nullptr);
  std::string name = connectionStateName(s);
  {
    std::lock_guard l(impl->mu);
    // Once the peer was found silent the connection stays failed, whatever the stack thinks.
    if (impl->connState == "failed") return;
    if (name == "connected" && impl->connState != "connected") impl->liveness->connected();
    impl->connState = name;
  }
  // A viewer decodes nothing until a keyframe: ask for one as soon as it can receive.
  if (name == "connected") impl->requestKeyframes();
  if (auto fn = impl->handler(&Impl::onConn)) fn(name);
}

void onICEConnectionState(GObject*, GParamSpec*, gpointer data) {
  auto impl = lockImpl(data);
  if (!impl) return;
  int s = 0;
  g_object_get(impl->webrtc.get(), "ice-connection-state", &s, nullptr);
  if (auto fn = impl->handler(&Impl::onICE)) fn(iceConnectionStateName(s));
}

void onSignalingState(GObject*, GParamSpec*, gpointer data) {
  auto impl = lockImpl(data);
  if (!impl) return;
  int s = 0;
  g_object_get(impl->webrtc.get(), "signaling-state", &s, nullptr);
  if (auto fn = impl->handler(&Impl::onSignaling)) fn(signalingStateName(s));
}

void onGatheringState(GObject*, GParamSpec*, gpointer data) {
  auto impl = lockImpl(data);
  if (!impl) return;
  int s = 0;
  g_object_get(impl->webrtc.get(), "ice-gathering-state", &s, nullptr);
  std::lock_guard l(impl->mu);
  impl->gathering = s;
  impl->cv.notify_all();
}

// rtpbin: RTCP arrived from the peer.
void onSSRCActive(GstElement*, guint, guint, gpointer data) {
  if (auto impl = lockImpl(data)) impl->liveness->heardRTCP();
}

// rtpbin: the peer said goodbye for one of its streams.
void onByeSSRC(GstElement*, guint, guint, gpointer data) {
  auto impl = lockImpl(data);
  if (!impl) return;
  if (auto fn = impl->handler(&Impl::onRemoteEnded)) fn();
}

// One look at a connected peer's silence; answers whether to keep looking.
bool checkSilence(const std::weak_ptr<Impl>& weak, Duration limit) {
  auto impl = weak.lock();
  if (!impl) return false;
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard l(impl->mu);
    if (impl->closed) return false;
    if (impl->connState != "connected" || !impl->liveness->silentFor(limit)) return true;
    impl->connState = "failed";
    fn = impl->onConn;
  }
  debugLog("[WebRTC] no {} from the peer for {}: connection failed",
           impl->liveness->evidence() == PeerLiveness::Evidence::RTP ? "RTP" : "RTCP", formatDuration(limit));
  if (fn) fn("failed");
  return false;
}

// Where one received track's packets go, owned by its appsink's callbacks.
struct RemoteForward {
  std::weak_ptr<Impl> impl;
  std::shared_ptr<PeerLiveness> liveness;
  RemotePacketSink sink;
  bool stopped = false;
};

void freeRemoteForward(gpointer data) { std::unique_ptr<RemoteForward> owned(static_cast<RemoteForward*>(data)); }

void remoteEnded(RemoteForward& f) {
  if (f.stopped) return;
  f.stopped = true;
  if (auto impl = f.impl.lock())
    if (auto fn = impl->handler(&Impl::onRemoteEnded)) fn();
}

GstFlowReturn onRemoteSample(GstAppSink* sink, gpointer data) {
  auto& f = *static_cast<RemoteForward*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  f.liveness->heardRTP();
  GstFlowReturn ret = GST_FLOW_OK;
  if (!f.stopped && f.sink) {
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      bool ok = f.sink(std::span<const uint8_t>(map.data, map.size));
      gst_buffer_unmap(buf, &map);
      if (!ok) {
        remoteEnded(f);
        ret = GST_FLOW_EOS;
      }
    }
  }
  gst_sample_unref(sample);
  return ret;
}

void onRemoteEOS(GstAppSink*, gpointer data) { remoteEnded(*static_cast<RemoteForward*>(data)); }

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto impl = lockImpl(data);
  if (!impl || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  gsth::Caps caps(gst_pad_get_current_caps(pad));
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  RemoteTrackInfo info;
  info.codec = codecFromCaps(caps.get());

  GstElement* pipeline = impl->pipeline.get();
  if (!pipeline) return;
  auto sink = gsth::makeElement("appsink");
  if (!sink) return;
  g_object_set(sink.get(), "sync", FALSE, "async", FALSE, "max-buffers", 200, "drop", TRUE, nullptr);
  std::shared_ptr<GstPad> sinkPad(gst_element_get_static_pad(sink.get(), "sink"), [](GstPad* p) {
    if (p) gst_object_unref(p);
  });
  info.requestKeyframe = [sinkPad] {
    gst_pad_push_event(sinkPad.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  };

  auto onTrack = impl->handler(&Impl::onRemoteTrack);
  auto fwd = std::make_unique<RemoteForward>();
  fwd->impl = impl;
  fwd->liveness = impl->liveness;
  if (onTrack) fwd->sink = onTrack(info);
  GstAppSinkCallbacks cbs{};
  cbs.eos = onRemoteEOS;
  cbs.new_sample = onRemoteSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &cbs, fwd.release(), freeRemoteForward);

  gst_bin_add(GST_BIN(pipeline), sink.get());
  if (gst_pad_link(pad, sinkPad.get()) != GST_PAD_LINK_OK) {
    debugLog("[WebRTC] could not link a received track");
    return;
  }
  gst_element_sync_state_with_parent(sink.get());
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer) {
  // Nothing waits on the bus; messages are dropped here so they never pile up in it.
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && debugLoggingEnabled()) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    debugLog("[WebRTC] {}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), err ? err->message : "error");
    if (err) g_error_free(err);
  }
  // Dropping hands the message to us: each holds a reference to the element that posted it,
  // so one not released keeps the whole pipeline (and its threads) alive after teardown.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev && gst_video_event_is_force_key_unit(ev)) {
    // A viewer's PLI or FIR: the feeder of the shared track makes the keyframe.
    if (auto t = static_cast<std::weak_ptr<RTPTrack>*>(data)->lock()) t->requestKeyframe();
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

void freeWeakTrack(gpointer data) {
  std::unique_ptr<std::weak_ptr<RTPTrack>> owned(static_cast<std::weak_ptr<RTPTrack>*>(data));
}

}  // namespace

Result<std::unique_ptr<PeerConnection>> PeerConnection::create(std::shared_ptr<WebRTCEngine> engine,
                                                               const PeerConnectionConfig& cfg) {
  if (!engine) return fail("webrtc: no engine");
  auto impl = std::make_shared<Impl>();
  impl->engine = std::move(engine);
  impl->liveness = std::make_shared<PeerLiveness>(cfg.liveBy, *cfg.env->clock);
  impl->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  impl->webrtc = gsth::makeElement("webrtcbin");
  if (!impl->pipeline || !impl->webrtc) return fail("webrtc: cannot create webrtcbin");
  GstElement* w = impl->webrtc.get();
  g_object_set(w, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (cfg.receiveLatency)
    g_object_set(w, "latency",
                 static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(*cfg.receiveLatency).count()),
                 nullptr);
  if (cfg.relayOnly) g_object_set(w, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

  bool haveStun = false;
  for (const auto& server : cfg.iceServers) {
    for (const auto& given : server.urls) {
      auto url = withHostAddress(impl->engine->iceHosts(), given);
      if (!url) continue;  // its host's address is not known (yet)
      if (url->rfind("stun:", 0) == 0) {
        if (haveStun) continue;  // webrtcbin takes one
        haveStun = true;
        std::string u = "stun://" + url->substr(5);
        g_object_set(w, "stun-server", u.c_str(), nullptr);
      } else if (url->rfind("turn:", 0) == 0 || url->rfind("turns:", 0) == 0) {
        bool tls = url->rfind("turns:", 0) == 0;
        std::string rest = url->substr(tls ? 6 : 5);
        std::string u = std::string(tls ? "turns://" : "turn://") + escapeURIPart(server.username) + ":" +
                        escapeURIPart(server.credential) + "@" + rest;
        gboolean ok = FALSE;
        g_signal_emit_by_name(w, "add-turn-server", u.c_str(), &ok);
        if (!ok) return fail("webrtc: TURN server not accepted: " + given);
      }
    }
  }

  GstElement* pipeline = impl->pipeline.get();
  // The handle holds a full (sunk) reference, and a bin adds one of its own to such an element:
  // an extra reference here would keep every connection's threads alive after teardown.
  gst_bin_add(GST_BIN(pipeline), w);
  {
    gsth::Obj<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline)));
    gst_bus_set_sync_handler(bus.get(), onBusMessage, nullptr, nullptr);
  }
  GstObject* ice = nullptr;
  if (hasProperty(w, "ice-agent")) g_object_get(w, "ice-agent", &ice, nullptr);
  if (ice) {
    if (hasProperty(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // libnice would otherwise search every attached network for a UPnP gateway (SSDP multicast)
    // and ask it to open ports: not something a mesh router should do to the networks it sits
    // on. STUN and TURN cover the cloud viewer's side.
    GObject* agent = nullptr;
    if (hasProperty(ice, "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      if (hasProperty(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
      // Connectivity checks go out every 10 ms rather than libnice's 20 (RFC 8445 allows down
      // to 5): a viewer has a handful of candidate pairs, and the checks are most of the time
      // from its answer to its first picture.
      if (hasProperty(agent, "stun-pacing-timer")) g_object_set(agent, "stun-pacing-timer", guint(10), nullptr);
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }

  impl->connect(w, "on-ice-candidate", onICECandidate);
  impl->connect(w, "notify::connection-state", onConnectionState);
  impl->connect(w, "notify::ice-connection-state", onICEConnectionState);
  impl->connect(w, "notify::signaling-state", onSignalingState);
  impl->connect(w, "notify::ice-gathering-state", onGatheringState);
  impl->connect(w, "pad-added", onPadAdded);
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(w), "rtpbin")) {
    impl->connect(rtpbin, "on-ssrc-active", onSSRCActive);
    impl->connect(rtpbin, "on-bye-ssrc", onByeSSRC);
    gst_object_unref(rtpbin);
  }
  if (cfg.silenceLimit > Duration::zero()) {
    auto period = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(cfg.silenceLimit / 4),
                             std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
    impl->engine->every(period, [weak = std::weak_ptr<Impl>(impl), limit = cfg.silenceLimit] {
      return checkSilence(weak, limit);
    });
  }

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return fail("webrtc: pipeline does not start");
  }
  return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

PeerConnection::~PeerConnection() { close(); }

void PeerConnection::prepare(WebRTCEngine& engine) {
  static std::once_flag once;
  // On the engine's loop, which runs it before the engine is gone: a thread of its own could
  // still be in the TLS library when the process exits and that library is torn down.
  std::call_once(once, [&engine] {
    engine.post([] {
      // The DTLS elements share one certificate in the process, generated with the first of them.
      gsth::Obj<GstElement> bin = gsth::makeElement("webrtcbin");
      gsth::Obj<GstElement> dtls = gsth::makeElement("dtlsdec");
    });
  });
}

void PeerConnection::setOnICECandidate(std::function<void(const ICECandidateInit&)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->onCandidate = std::move(fn);
}
void PeerConnection::setOnConnectionState(std::function<void(const std::string&)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->onConn = std::move(fn);
}
void PeerConnection::setOnICEConnectionState(std::function<void(const std::string&)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->onICE = std::move(fn);
}
void PeerConnection::setOnSignalingState(std::function<void(const std::string&)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->onSignaling = std::move(fn);
}
void PeerConnection::setOnRemoteTrack(std::function<RemotePacketSink(const RemoteTrackInfo&)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->onRemoteTrack = std::move(fn);
}
void PeerConnection::setOnRemoteTrackEnded(std::function<void()> fn) {
  std::lock_guard l(impl_->mu);
  impl_->onRemoteEnded = std::move(fn);
}

std::vector<RTPCodec> PeerConnection::defaultVideoCodecs() {
  // VP8 and H264 stay first, so an upstream that sends them keeps choosing them. The others are
  // only forwarded, never decoded here, so the stack needs no payloader or decoder for them.
  return {RTPCodec{"VP8", 90000, 96, {}},
          RTPCodec{"H264", 90000, 102, {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"},
                                        {"level-asymmetry-allowed", "1"}}},
          RTPCodec{"VP9", 90000, 98, {{"profile-id", "0"}}},
          RTPCodec{"AV1", 90000, 100, {}},
          RTPCodec{"H265", 90000, 104, {}}};
}

Result<> PeerConnection::addRecvOnlyVideo(const std::vector<RTPCodec>& codecs) {
  if (codecs.empty()) return fail("webrtc: no codec to receive");
  gsth::Caps caps(gst_caps_new_empty());
  for (const auto& c : codecs) {
    gsth::Caps one(gst_caps_from_string((codecCapsFields(c) + ",rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true").c_str()));
    if (!one) return fail("webrtc: bad codec " + c.encodingName);
    gst_caps_append(caps.get(), one.release());
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_signal_emit_by_name(impl_->webrtc.get(), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                        caps.get(), &trans);
  if (!trans) return fail("webrtc: cannot add a receive transceiver");
  gst_object_unref(trans);
  return {};
}

Result<> PeerConnection::addTrack(const std::shared_ptr<RTPTrack>& track) {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return fail("webrtc: connection closed");
  }
  const RTPCodec& codec = track->codec();
  // The track's packets come rewritten to its SSRC, shared with every other connection.
  const uint32_t ssrc = track->ssrc();
  std::string capsText = codecCapsFields(codec) + ",ssrc=(uint)" + std::to_string(ssrc) +
                         ",rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";
  gsth::Caps caps(gst_caps_from_string(capsText.c_str()));
  if (!caps) return fail("webrtc: bad track codec");

  auto src = gsth::makeElement("appsrc");
  if (!src) return fail("webrtc: cannot create appsrc");
  g_object_set(src.get(), "caps", caps.get(), "is-live", TRUE, "do-timestamp", FALSE, "format", GST_FORMAT_TIME,
               "block", FALSE, "max-bytes", guint64(512 * 1024), nullptr);
  if (hasProperty(src.get(), "leaky-type")) gst_util_set_object_arg(G_OBJECT(src.get()), "leaky-type", "downstream");

  GstElement* pipeline = impl_->pipeline.get();
  gst_bin_add(GST_BIN(pipeline), src.get());
  gsth::Obj<GstPad> srcPad(gst_element_get_static_pad(src.get(), "src"));
  gsth::Obj<GstPad> sinkPad(gst_element_request_pad_simple(impl_->webrtc.get(), "sink_%u"));
  if (!sinkPad) return fail("webrtc: cannot add a send track");
  if (hasProperty(sinkPad.get(), "msid")) g_object_set(sinkPad.get(), "msid", track->streamID().c_str(), nullptr);
  if (gst_pad_link(srcPad.get(), sinkPad.get()) != GST_PAD_LINK_OK) return fail("webrtc: cannot link the send track");
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sinkPad.get(), "transceiver", &trans, nullptr);
  if (trans) {
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps.get(),
                 nullptr);
    if (hasProperty(trans, "do-nack")) g_object_set(trans, "do-nack", TRUE, nullptr);
    gst_object_unref(trans);
  }
  gst_pad_add_probe(srcPad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent,
                    std::make_unique<std::weak_ptr<RTPTrack>>(track).release(), freeWeakTrack);
  gst_element_sync_state_with_parent(src.get());

  std::shared_ptr<GstElement> appsrc(GST_ELEMENT(gst_object_ref(src.get())), [](GstElement* e) { gst_object_unref(e); });
  uint64_t id = track->attachShared([appsrc](std::span<const RTPTrack::Packet> packets) {
    // Each buffer takes a reference to the shared packet's read-only memory: an element that
    // wants to write gets a copy of its own from GStreamer. A frame goes as one list: one
    // wake-up of the sending thread, however many packets.
    GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(packets.size()));
    // Stamped here rather than by the source, which would stamp only a list's first buffer.
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    if (GstClock* clock = gst_element_get_clock(appsrc.get())) {
      const GstClockTime now = gst_clock_get_time(clock);
      const GstClockTime base = gst_element_get_base_time(appsrc.get());
      if (now >= base) pts = now - base;
      gst_object_unref(clock);
    }
    for (const auto& packet : packets) {
      GstBuffer* buf = gst_buffer_new();
      gst_buffer_append_memory(buf, gst_memory_ref(packet->memory()));  // takes the reference
      GST_BUFFER_PTS(buf) = pts;
      GST_BUFFER_DTS(buf) = pts;
      gst_buffer_list_add(list, buf);  // takes the buffer
    }
    gst_app_src_push_buffer_list(GST_APP_SRC(appsrc.get()), list);  // takes the list
  });
  std::lock_guard l(impl_->mu);
  impl_->attached.push_back({track, id});
  return {};
}

Result<std::string> PeerConnection::createOffer() {
  auto r = awaitPromise(
      [&](GstPromise* p) { g_signal_emit_by_name(impl_->webrtc.get(), "create-offer", nullptr, p); }, "create offer");
  if (!r) return fail(r.error());
  if (!*r) return fail("create offer: empty answer");
  GstWebRTCSessionDescription* desc = nullptr;
  gst_structure_get(r->get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (!desc) return fail("create offer: no offer");
  std::string text = gsth::takeString(gst_sdp_message_as_text(desc->sdp));
  gst_webrtc_session_description_free(desc);
  // The offer names each sent track's stream, so a viewer can tell which stream it receives.
  std::vector<SendTrackIds> ids;
  {
    std::lock_guard l(impl_->mu);
    for (const auto& a : impl_->attached) ids.push_back({a.track->streamID(), a.track->id()});
  }
  if (!ids.empty()) text = withSendTrackMsids(text, ids);
  return text;
}

Result<std::string> PeerConnection::createAnswer() {
  auto r = awaitPromise(
      [&](GstPromise* p) { g_signal_emit_by_name(impl_->webrtc.get(), "create-answer", nullptr, p); }, "create answer");
  if (!r) return fail(r.error());
  if (!*r) return fail("create answer: empty answer");
  GstWebRTCSessionDescription* desc = nullptr;
  gst_structure_get(r->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (!desc) return fail("create answer: no answer");
  std::string text = gsth::takeString(gst_sdp_message_as_text(desc->sdp));
  gst_webrtc_session_description_free(desc);
  return text;
}

namespace {

Result<GstWebRTCSessionDescription*> parseDescription(const std::string& type, const std::string& sdp) {
  GstWebRTCSDPType t;
  if (type == "offer") t = GST_WEBRTC_SDP_TYPE_OFFER;
  else if (type == "answer") t = GST_WEBRTC_SDP_TYPE_ANSWER;
  else if (type == "pranswer") t = GST_WEBRTC_SDP_TYPE_PRANSWER;
  else return fail("unknown description type " + type);
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
    if (msg) gst_sdp_message_free(msg);
    return fail("SDP does not parse");
  }
  if (gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return fail("SDP has no media");
  }
  return gst_webrtc_session_description_new(t, msg);  // takes msg
}

Result<> setDescription(GstElement* webrtc, const char* signal, const std::string& type, const std::string& sdp) {
  auto desc = parseDescription(type, sdp);
  if (!desc) return fail(desc.error());
  auto r = awaitPromise([&](GstPromise* p) { g_signal_emit_by_name(webrtc, signal, *desc, p); }, signal);
  gst_webrtc_session_description_free(*desc);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

Result<> PeerConnection::setLocalDescription(const std::string& type, const std::string& sdp) {
  return setDescription(impl_->webrtc.get(), "set-local-description", type, sdp);
}

Result<> PeerConnection::setRemoteDescription(const std::string& type, const std::string& sdp) {
  return setDescription(impl_->webrtc.get(), "set-remote-description", type, sdp);
}

Result<> PeerConnection::addICECandidate(const ICECandidateInit& c) {
  std::string line = c.candidate;
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  if (line.empty()) return {};  // end of candidates
  if (line.rfind("candidate:", 0) != 0) return fail("not a candidate line");
  guint mline = c.sdpMLineIndex.value_or(0);
  g_signal_emit_by_name(impl_->webrtc.get(), "add-ice-candidate", mline, line.c_str());
  return {};
}

Result<std::string> PeerConnection::localDescription() const {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(impl_->webrtc.get(), "local-description", &desc, nullptr);
  if (!desc) return fail("no local description");
  std::string text = gsth::takeString(gst_sdp_message_as_text(desc->sdp));
  gst_webrtc_session_description_free(desc);
  return text;
}

Result<> PeerConnection::waitGatheringComplete(std::stop_token st, Duration limit) {
  std::unique_lock l(impl_->mu);
  bool ok = impl_->cv.wait_for(l, st, limit, [&] {
    return impl_->closed || impl_->gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
  });
  if (st.stop_requested()) return fail("context canceled");
  if (impl_->closed) return fail("webrtc: connection closed");
  if (!ok) return fail("ICE gathering did not complete");
  return {};
}

void PeerConnection::close() {
  std::vector<Impl::Attached> attached;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->onCandidate = nullptr;
    impl_->onConn = impl_->onICE = impl_->onSignaling = nullptr;
    impl_->onRemoteTrack = nullptr;
    impl_->onRemoteEnded = nullptr;
    attached.swap(impl_->attached);
    impl_->cv.notify_all();
  }
  // Stop feeding before the pipeline goes away.
  for (auto& a : attached) a.track->detach(a.sinkID);
  // Never stop a pipeline on one of its own threads: the engine's loop does it.
  impl_->engine->post([impl = impl_] {
    if (impl->pipeline) gst_element_set_state(impl->pipeline.get(), GST_STATE_NULL);
  });
}

}  // namespace velorand
