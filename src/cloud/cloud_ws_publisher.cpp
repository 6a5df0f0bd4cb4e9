/*
 * Keeps one signaling socket to a cloud service and uses it to announce streams, relay messages
 * and receive pulls, with payloads sealed under a key derived from the network name and password.
 * connect() dials, joins and then starts a read thread and a ping thread; received frames pass
 * from the read loop through decryption to the handlers, while sends are sealed and meet in
 * writeFrame. mu_ guards the shared state and is released before socket calls, encryption and
 * handlers; writeMu_ guards writes once the threads run. close() is final, as a later connect() is
 * refused.
 */
#include "cloud/cloud_ws_publisher.h"

#include <cmath>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/periodic.h"
#include "cot/cot_mesh_bridge.h"
#include "registry/stream.h"

namespace velorand {

namespace {

std::string joinFrame(const std::string& hash) {
  JSONWriter w;
  w.beginObject()
      .field("action", "joinNetwork")
      .field("hasLocalMesh", false)
      .field("network", hash)
      .field("vpnQuota", int64_t{1})
      .endObject();
  return w.take();
}

}  // namespace

// The wrapper stays readable, with the target in clear text; only what sits inside env is
// encrypted.
std::string signalFrame(const std::string& target, const GCMEnvelope& env) {
  JSONWriter w;
  w.beginObject().field("action", "signal");
  writeJSON(w.key("data"), env);
  w.field("target", target).endObject();
  return w.take();
}

KeyBytes networkKeyGCMOrEmpty(std::string_view name, std::string_view password) {
  auto k = networkKeyGCM(name, password);
  if (!k) {
    logf("[CloudEgress] GCM key derivation failed: {}", k.error().text);
    return {};
  }
  return std::move(*k);
}

// The last three members read opts_ because the parameter has been moved from. Members initialise
// in the order the class declares them, so opts_ must be declared ahead of those three, and env
// must not be null.
CloudWSPublisher::CloudWSPublisher(std::string wsURL, std::string_view networkName,
                                   std::string_view networkPassword, CloudWSOptions opts)
    : wsURL_(std::move(wsURL)),
      origin_("http://localhost/"),
      hash_(networkHash(networkName, networkPassword)),
      gcmKey_(networkKeyGCMOrEmpty(networkName, networkPassword)),
      opts_(std::move(opts)),
      peers_(opts_.maxPeers),
      received_(opts_.maxReceivedStreams),
      peersFullLog_(*opts_.env->clock) {}

CloudWSPublisher::~CloudWSPublisher() {
  (void)close();
  // close() has already set closed_ and closed the socket, which is what ends the read loop, as it
  // ignores its stop token. The stop request is for the pinger's sleep. Both threads use this
  // object, so they are joined before its members go; a handler must therefore not destroy the
  // publisher, or the read thread would join itself.
  pingThread_.requestStop();
  if (pingThread_.joinable()) pingThread_.join();
  if (readThread_.joinable()) readThread_.join();
}

void CloudWSPublisher::setProducerIdentity(std::shared_ptr<const ProducerIdentity> identity) {
  std::lock_guard l(mu_);
  identity_ = std::move(identity);
}
// Handlers run on the read thread, from a copy taken under mu_ and called after its release. They
// may call back into the publisher, and a replaced handler can still finish a call already begun.
void CloudWSPublisher::setOnPull(PullHandler cb) {
  std::lock_guard l(mu_);
  onPull_ = std::move(cb);
}
void CloudWSPublisher::setOnSignal(SignalHandler cb) {
  std::lock_guard l(mu_);
  onSignal_ = std::move(cb);
}
void CloudWSPublisher::setOnCot(CotRelayHandler cb) {
  std::lock_guard l(mu_);
  onCot_ = std::move(cb);
}

std::string CloudWSPublisher::selfID() const {
  std::lock_guard l(mu_);
  return selfID_;
}

std::vector<std::string> CloudWSPublisher::peers() const {
  std::lock_guard l(mu_);
  return peers_.sorted();
}

std::vector<std::string> CloudWSPublisher::receivedStreamIDs() const {
  std::lock_guard l(mu_);
  return received_.sorted();
}

// Also true before the first connect(), when there is no socket yet.
bool CloudWSPublisher::disconnected() const {
  std::lock_guard l(mu_);
  return closed_ || !ws_;
}

Result<> CloudWSPublisher::connect(Duration joinLimit) {
  SignalingDialOptions dialOpts = opts_.dial;
  dialOpts.origin = origin_;
  auto dialed = SignalingSocket::dial(wsURL_, dialOpts);
  if (!dialed) return fail(dialed.error().wrap("dial"));
  Conn conn = *dialed;
  {
    std::lock_guard l(mu_);
    // close() may have run during the dial, when ws_ was still empty and it had nothing to close,
    // so the new socket is closed here.
    if (closed_) {
      (void)conn->close();
      return fail("client closed");
    }
    ws_ = conn;
  }
  if (auto w = conn->writeText(joinFrame(hash_)); !w) return fail(w.error().wrap("join write"));

  // The reads of one join exchange on this connection, bounded like any socket read.
  const auto deadline = std::chrono::steady_clock::now() + joinLimit;
  boost::json::object joined;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("timed out waiting for networkJoined");
    // Each wait is cut to what is left of the limit: with a 10 s limit and a 4 s read timeout, a
    // silent service is read for 4, 4 and then 2 s.
    auto msg = conn->receive(std::min<Duration>(opts_.joinReadTimeout, deadline - now));
    if (!msg) {
      if (isTimeout(msg.error())) continue;
      // A dead connection would answer every further read at once; waiting out the join limit
      // on it would only spin.
      return fail(msg.error().err.wrap("join read"));
    }
    auto obj = parseJSONObject(*msg);
    if (!obj || exactString(*obj, "type") != "networkJoined") continue;  // anything before the join is dropped
    joined = std::move(*obj);
    break;
  }
  {
    std::lock_guard l(mu_);
    // The own id is stored before the peer list is read, because the loop below uses it to leave
    // this client out.
    if (const auto* id = joined.if_contains("selfConnectionId"); id && id->is_string())
      selfID_ = std::string(id->get_string());
    if (const auto* ps = joined.if_contains("peers"); ps && ps->is_array()) {
      for (const auto& p : ps->get_array())
        if (p.is_string() && p.get_string() != selfID_) addPeer(std::string(p.get_string()));
    }
  }
  // The reader starts only after the join exchange, so two threads never compete for the
  // networkJoined reply.
  auto reader = Thread::start("ws-read", [this](std::stop_token) { readLoop(); });
  if (!reader) return fail(reader.error());
  readThread_ = std::move(*reader);
  auto pinger = Thread::start("ws-ping", [this](std::stop_token st) { keepAlive(st); });
  if (!pinger) return fail(pinger.error());
  pingThread_ = std::move(*pinger);
  return {};
}

// Takes its own reference to the socket, so a concurrent close() or drop cannot free it during the
// write. writeMu_ keeps frames from the pinger, the reader and callers apart, without making
// readers of the state wait for the network.
Result<> CloudWSPublisher::writeFrame(const std::string& bytes) {
  Conn conn;
  {
    std::lock_guard l(mu_);
    conn = ws_;
  }
  if (!conn) return fail("not connected");
  Result<> r;
  {
    std::lock_guard w(writeMu_);
    r = conn->writeText(bytes);
  }
  if (!r) {
    dropConn(conn, r.error());
    return r;
  }
  return {};
}

void CloudWSPublisher::dropConn(const Conn& conn, const Error& err) {
  {
    std::lock_guard l(mu_);
    // Reader and writer can both fail on one socket. The first clears ws_; the second finds it no
    // longer matches and returns, so the loss is logged once and a different socket would be left
    // alone.
    if (!conn || ws_ != conn || closed_) return;
    ws_.reset();
  }
  logf("[CloudEgress] signaling connection lost ({}) — reconnecting", err.text);
  (void)conn->close();
}

void CloudWSPublisher::keepAlive(std::stop_token st) {
  const std::string ping = R"({"action":"ping"})";
  while (sleepFor(st, opts_.pingInterval)) {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
    }
    // A failed write has already dropped the connection, so the pinger ends too.
    if (!writeFrame(ping)) return;
  }
}

void CloudWSPublisher::readLoop() {
  for (;;) {
    Conn conn;
    {
      std::lock_guard l(mu_);
      if (closed_ || !ws_) return;
      conn = ws_;
    }
    auto msg = conn->receive(opts_.readTimeout);
    if (!msg) {
      {
        std::lock_guard l(mu_);
        if (closed_) return;
      }
      if (isTimeout(msg.error())) continue;  // a silent minute is not a failure
      dropConn(conn, msg.error().err);
      return;
    }
    handleMessage(*msg);
  }
}

// Malformed frames and unknown types are dropped silently, so one bad message does not end the
// read loop.
void CloudWSPublisher::handleMessage(const std::string& text) {
  auto obj = parseJSONObject(text);
  if (!obj) return;
  const auto* typeV = obj->if_contains("type");
  if (!typeV || !typeV->is_string()) return;
  std::string_view type = typeV->get_string();
  if (type == "peerJoined") {
    const auto* idV = obj->if_contains("peerId");
    if (!idV || !idV->is_string()) return;
    std::string id(idV->get_string());
    if (id.size() > kMaxPeerIDBytes) return;
    bool isSelf;
    Conn conn;
    {
      std::lock_guard l(mu_);
      isSelf = id == selfID_;
      if (!isSelf) addPeer(id);
      conn = ws_;
    }
    if (isSelf || !conn) return;
    // A newcomer gets the last catalog at once instead of waiting for the next advertise().
    // Nothing is sent if none was advertised yet. mu_ must be free here, since both calls lock it.
    if (auto env = catalogFrame(unixMillis(opts_.env->clock->now()))) (void)writeFrame(signalFrame(id, *env));
  } else if (type == "peerLeft" || type == "peerDisconnected") {
    const auto* idV = obj->if_contains("peerId");
    if (!idV || !idV->is_string()) return;
    std::lock_guard l(mu_);
    peers_.erase(std::string(idV->get_string()));
  } else if (type == "signal") {
    handleInboundSignal(*obj);
  }
}

// The caller holds mu_. A value returned by insert is an id pushed out to make room.
void CloudWSPublisher::addPeer(const std::string& id) {
  if (!peers_.insert(id).has_value()) return;
  // From now on catalogs go to every member at once, so a forgotten peer that is still there
  // keeps getting them.
  peersForgotten_ = true;
  if (size_t n = peersFullLog_.note())
    logf("[CloudEgress] {} peers known: the longest-known ones are forgotten ({} since the last line)",
         peers_.capacity(), n);
}

void CloudWSPublisher::handleInboundSignal(const boost::json::object& msg) {
  std::string sender = exactString(msg, "sender");
  // The sender names a viewer entry and is echoed back in answers: as long as a service's ids.
  if (sender.size() > kMaxPeerIDBytes) return;
  const auto* dataV = msg.if_contains("data");
  if (!dataV || !dataV->is_object()) return;
  const auto& data = dataV->get_object();
  GCMEnvelope env;
  env.v = truncatedInt64(data.if_contains("v"));
  env.alg = exactString(data, "alg");
  env.iv = exactString(data, "iv");
  env.ct = exactString(data, "ct");
  // Only iv and ct are checked here; v and alg go to decryptPayloadGCM as received.
  if (env.iv.empty() || env.ct.empty()) return;
  auto plain = decryptPayloadGCM(env, gcmKey_);
  if (!plain) return;
  auto payload = parseJSONObject(*plain);
  if (!payload) return;
  dispatchPayload(sender, *payload);
}

void CloudWSPublisher::dispatchPayload(const std::string& sender, const boost::json::object& p) {
  // Tested before type, because session descriptions carry a type of their own:
  // {"type":"offer","sdp":"..."} must reach onSignal_.
  if (p.contains("sdp") || p.contains("candidate")) {
    SignalHandler cb;
    {
      std::lock_guard l(mu_);
      cb = onSignal_;
    }
    if (cb) cb(sender, p);
    return;
  }
  const auto* typeV = p.if_contains("type");
  if (!typeV || !typeV->is_string()) return;
  std::string_view type = typeV->get_string();
  if (type == "cotRelay") {
    std::string cot = exactString(p, "cot");
    const auto* provV = p.if_contains("prov");
    // prov points into the parsed payload, so the handler must copy whatever it keeps beyond the
    // call.
    const boost::json::object* prov = provV && provV->is_object() ? &provV->get_object() : nullptr;
    CotRelayHandler cb;
    {
      std::lock_guard l(mu_);
      cb = onCot_;
    }
    if (cb && !cot.empty()) cb(cot, prov);
  } else if (type == "advertiseStreams") {
    const auto* streams = p.if_contains("streams");
    if (!streams || !streams->is_array()) return;
    std::lock_guard l(mu_);
    for (const auto& s : streams->get_array()) {
      if (!s.is_object()) continue;
      const auto& o = s.get_object();
      const auto* id = o.if_contains("id");
      // Either spelling is accepted: {"ID":"cam1"} is recorded as cam1, while an entry with no
      // usable id is skipped and the rest still count.
      if (!id || !id->is_string()) id = o.if_contains("ID");
      if (id && id->is_string() && id->get_string().size() <= kMaxStreamIDBytes)
        (void)received_.insert(std::string(id->get_string()));
    }
  } else if (type == "pullStream") {
    std::string stream = exactString(p, "streamId");
    if (stream.empty()) stream = exactString(p, "stream");
    std::string requester = exactString(p, "originatingPeerId");
    // Without originatingPeerId the requester is the frame's sender, so a pull from "p7" naming
    // only a stream is answered to p7.
    if (requester.empty()) requester = sender;
    PullHandler cb;
    {
      std::lock_guard l(mu_);
      cb = onPull_;
    }
    if (stream.size() > kMaxStreamIDBytes || requester.size() > kMaxPeerIDBytes) return;
    if (cb && !stream.empty()) cb(PullRequest{.streamID = stream, .requesterID = requester});
  }
}

Result<GCMEnvelope> CloudWSPublisher::seal(const std::string& plaintext) const {
  return encryptPayloadGCM(plaintext, gcmKey_);
}

// The early check saves sealing a payload that cannot go out; writeFrame checks again because the
// socket may vanish meanwhile.
Result<> CloudWSPublisher::sendControl(const std::string& target, std::string_view payloadJSON) {
  {
    std::lock_guard l(mu_);
    if (!ws_) return fail("not connected");
  }
  auto env = seal(std::string(payloadJSON));
  if (!env) return fail(env.error());
  return writeFrame(signalFrame(target, *env));
}

Result<> CloudWSPublisher::sendCotRelay(const std::string& cot) {
  std::shared_ptr<const ProducerIdentity> id;
  {
    std::lock_guard l(mu_);
    // The shared copy keeps the identity alive while the payload is built, even if
    // setProducerIdentity replaces it.
    id = identity_;
  }
  return sendControl("all", toJSON(buildCotRelayPayload(cot, id.get(), unixMillis(opts_.env->clock->now()))));
}

Result<> CloudWSPublisher::sendPull(const std::string& target, const std::string& streamID) {
  std::string self;
  {
    std::lock_guard l(mu_);
    if (!ws_) return fail("not connected");
    self = selfID_;
  }
  JSONWriter w;
  w.beginObject().field("originatingPeerId", self).field("streamId", streamID).field("type", "pullStream").endObject();
  auto env = seal(w.str());
  if (!env) return fail(env.error());
  return writeFrame(signalFrame(target, *env));
}

// Can be called repeatedly: the first call takes the socket out of ws_, and later ones find none
// and succeed.
Result<> CloudWSPublisher::close() {
  Conn conn;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    conn = std::move(ws_);
    ws_.reset();
  }
  if (!conn) return {};
  return conn->close();
}

void CloudWSPublisher::rememberCatalog(const EgressCatalog& catalog) {
  std::lock_guard l(mu_);
  lastAdverts_ = catalog;
  haveAdvertised_ = true;
}

// Copies everything under the lock, then builds and encrypts without it. haveAdvertised_ tells
// "never advertised" from an advertised empty catalog, which is still sent.
std::optional<GCMEnvelope> CloudWSPublisher::catalogFrame(int64_t issuedAtMs) const {
  bool have;
  EgressCatalog adverts;
  std::string self;
  std::shared_ptr<const ProducerIdentity> id;
  {
    std::lock_guard l(mu_);
    have = haveAdvertised_;
    adverts = lastAdverts_;
    self = selfID_;
    id = identity_;
  }
  if (!have) return std::nullopt;
  auto env = seal(buildAdvertisePayload(self, adverts, id.get(), issuedAtMs));
  if (!env) return std::nullopt;
  return std::move(*env);
}

Result<> CloudWSPublisher::advertise(const std::string& /*network*/, const EgressCatalog& catalog) {
  {
    std::lock_guard l(mu_);
    if (!ws_) return fail("not connected");
  }
  // Stored before sealing, so a peer joining during the sends below is given this catalog and not
  // the previous one.
  rememberCatalog(catalog);
  auto env = catalogFrame(unixMillis(opts_.env->clock->now()));
  if (!env) return fail("encrypt catalog");
  std::vector<std::string> targets;
  {
    std::lock_guard l(mu_);
    // Known peers a and b get a frame each, sharing one sealed envelope. With no peers, or once
    // any was forgotten, the list stays empty and a single frame goes to "all".
    if (!peersForgotten_) targets = peers_.sorted();
  }
  if (targets.empty()) targets.push_back("all");
  for (const auto& t : targets) {
    // The first failed write ends the round, leaving later targets without this catalog.
    if (auto r = writeFrame(signalFrame(t, *env)); !r) return fail(r.error().wrap("signal write"));
  }
  return {};
}

}  // namespace velorand
