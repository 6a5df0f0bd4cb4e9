/*
 * Answers the dashboard's HTTP requests about the mesh, its streams and this node, and applies the
 * few changes clients may make. Routes are bound to handlers once, and a handler that takes a body
 * checks its size, decodes it and checks its fields before anything shared is touched. The stream
 * list and the history are costly to build, so each is kept as one shared string and rebuilt only
 * when its interval has passed and slow readers don't already hold too many old copies. The
 * access-point address is cached for a second, and the network setting is kept in memory beside
 * its file. Handlers run concurrently, so each kind of shared state has its own mutex.
 */
#include "api/stream_endpoints.h"

#include <unistd.h>

#include <array>

#include "api/request_body.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "crypto/producer_identity.h"

namespace velorand {

namespace {

// Inclusive: a record exactly 15 s old is still listed, and drops out just after.
constexpr Duration kStreamListAge = std::chrono::seconds(15);
constexpr std::string_view kAgentVersion = "0.1.19";

// Streams only the announce endpoint makes: discovery stamps every record it receives with the
// sender's address and holds this node's own streams under "self".
std::string hostName() {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is never offered, so a name cut short still ends in
  // a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Takes the first usable address in listing order, or "" when the interface has none, which tells
// accessPointAddress to try the next one.
std::string firstIPv4(const NetInterface& ifc) {
  for (const auto& a : ifc.addrs) {
    if (a.netmask.empty()) continue;
    if (!a.v6) {
      if ((a.ipv4 >> 24) == 127) continue;
      return a.ip;
    }
    // An IPv4-mapped IPv6 address counts as its IPv4 form.
    std::string_view ip = a.ip;
    constexpr std::string_view kMapped = "::ffff:";
    if (ip.size() > kMapped.size() && ip.substr(0, kMapped.size()) == kMapped &&
        ip.find('.') != std::string_view::npos) {
      std::string v4(ip.substr(kMapped.size()));
      if (v4.rfind("127.", 0) == 0) continue;
      return v4;
    }
  }
  return "";
}

}  // namespace

std::string accessPointAddress(const std::vector<NetInterface>& ifaces) {
  // Names form the outer loop, so br-ahwlan wins even when phy1-ap0 is listed before it. A
  // preferred interface without a usable address doesn't end the search.
  for (const char* preferred : {"br-ahwlan", "phy1-ap0"})
    for (const auto& ifc : ifaces)
      if (ifc.name == preferred)
        if (auto ip = firstIPv4(ifc); !ip.empty()) return ip;
  for (const auto& ifc : ifaces)
    if (auto ip = firstIPv4(ifc); !ip.empty()) return ip;
  return "";
}

// The parameters are moved from first, so the later members read deps_ and opts_ instead. That
// relies on the header declaring those two ahead of the members built from them.
StreamEndpoints::StreamEndpoints(StreamEndpointsDeps deps, StreamEndpointsOptions opts)
    : deps_(std::move(deps)),
      registry_(deps_.node.registry),
      opts_(std::move(opts)),
      networkName_(opts_.networkName),
      networkPass_(opts_.networkPass),
      announceCapLog_(*deps_.env.clock) {}

void StreamEndpoints::registerRoutes(Router& router) {
  // Routes that wait on a queue or a process (batctl), or write a file to flash, run on the
  // workers.
  constexpr auto kBlocks = Router::Blocking::Yes;
  // Only the changing methods of these routes go to the workers; their GETs stay on the reactor,
  // so those must not wait on flash.
  constexpr auto kWrites = Router::Blocking::OnWrite;
  constexpr auto kNoWait = Router::Blocking::No;
  constexpr size_t kJSON = kMaxJSONBodyBytes;
  // Routes that change something take only their methods: a GET that acted would let any page
  // act through an <img> tag.
  const auto post = RouteMethods::only({}, {http::verb::post});
  router.handle("/api/streams", memberHandler(this, &StreamEndpoints::handleStreams));
  router.handle("/api/stream/control", memberHandler(this, &StreamEndpoints::handleStreamControl), kBlocks, kJSON,
                post);
  router.handle("/api/topology", memberHandler(this, &StreamEndpoints::handleTopology), kBlocks);  // runs batctl
  router.handle("/api/route", memberHandler(this, &StreamEndpoints::handleRoute), kBlocks, kJSON, post);
  router.handle("/api/info", memberHandler(this, &StreamEndpoints::handleInfo), kWrites, kJSON,
                RouteMethods::only({http::verb::get}, {http::verb::post}));
  router.handle("/api/gps", memberHandler(this, &StreamEndpoints::handleGPS));
  // Built from a copy of the sampler's ring: no batctl, no waiting, so it stays on the reactor.
  router.handle("/api/history", memberHandler(this, &StreamEndpoints::handleHistory), kNoWait, 0,
                RouteMethods::only({http::verb::get}, {}));
  // An announcement changes only the registry in memory, so even this POST stays on the reactor.
  router.handle("/api/announce", memberHandler(this, &StreamEndpoints::handleAnnounce), kNoWait, kJSON, post);
  router.handle("/api/mesh/network", memberHandler(this, &StreamEndpoints::handleNetwork), kWrites, kJSON,
                RouteMethods::only({http::verb::get}, {http::verb::post, http::verb::put}));
}

void StreamEndpoints::setNetwork(std::string name, std::string pass) {
  if (name.empty()) name = "default";
  if (pass.empty()) pass = opts_.defaultNetworkPass;
  JSONWriter j;
  j.beginObject().field("networkName", name).field("networkPass", pass).endObject();
  // Writers in turn, so the file ends with the setting that is in memory; replaced whole, and
  // never readable by others even for a moment: it holds the password.
  std::lock_guard w(networkWriteMu_);
  (void)deps_.env.files.replace(opts_.networkConfigFile, j.str(), 0600);
  // Held just for the two moves: a read during the file write gets the old pair, and no read sees
  // a new name with an old password.
  std::unique_lock l(networkMu_);
  networkName_ = std::move(name);
  networkPass_ = std::move(pass);
}

NetworkSetting StreamEndpoints::getNetwork() const {
  NetworkSetting s;
  {
    std::shared_lock l(networkMu_);
    s.name = networkName_.empty() ? "default" : networkName_;
    s.pass = networkPass_.empty() ? opts_.defaultNetworkPass : networkPass_;
  }
  // Hashed from the copy, after the lock is released, so a writer doesn't wait for it.
  s.hash = sha256Hex(s.name);
  return s;
}

namespace {

// What readers still hold of answers handed out before; forgets those nobody holds.
size_t heldByReaders(std::vector<std::weak_ptr<const std::string>>& old) {
  size_t bytes = 0;
  std::erase_if(old, [&](const std::weak_ptr<const std::string>& answer) {
    // Locking takes a share for the moment, so the string can't be freed between the check and the
    // measuring.
    auto held = answer.lock();
    if (held) bytes += held->capacity();
    return !held;
  });
  return bytes;
}

}  // namespace

size_t StreamEndpoints::oldStreamListBytes() const { return heldByReaders(oldStreamLists_); }

void StreamEndpoints::handleStreams(ResponseWriter& w, const IncomingRequest&) {
  std::lock_guard l(streamsMu_);
  const MonoTime now = deps_.env.clock->monotonic();
  const uint64_t version = registry_.version();  // before the records: the list is at least this new
  // The first request has no stored version, which counts as changed. The strict comparison
  // matches the inclusive age limit: at the very moment of expiry the oldest record still belongs
  // in the list.
  const bool changed = streamsVersion_ != version || now > streamsValidUntil_;
  const bool due = !streamsJSON_ || now - streamsBuiltAt_ >= kStreamListInterval;
  // What readers hold of lists built before, the current one included when a reader has it.
  const auto held = [&] {
    // One reference is the cache's own; a count above one means a reader has the current list too.
    // Capacity is counted because that is the memory kept alive.
    return oldStreamListBytes() + (streamsJSON_ && streamsJSON_.use_count() > 1 ? streamsJSON_->capacity() : 0);
  };
  // The bound is checked before building, so the held total can pass it by one list. The first
  // build can't be blocked, as nothing is held yet. When this is skipped, the existing list is
  // served even if it is out of date.
  if (changed && due && held() <= kMaxOldStreamListBytes) {
    JSONWriter j;
    j.beginArray();
    MonoTime until = MonoTime::max();
    registry_.forEach([&](const Stream& s) {
      // A record without a monotonic time has no age: it is listed regardless and sets no expiry.
      // If only such records exist, the list stays valid until the registry changes.
      if (s.seenMono == MonoTime{}) {
        writeStream(j, s);
      } else if (now - s.seenMono <= kStreamListAge) {
        writeStream(j, s);
        // The earliest expiry decides. Records seen at 100 s and 101 s give 115 s, so the first
        // request after that rebuilds without the older one, even if the registry's version stayed
        // the same.
        until = std::min(until, s.seenMono + kStreamListAge);
      }
    });
    j.endArray();
    std::string text = j.take();
    text.push_back('\n');
    text.shrink_to_fit();  // it is kept, and held by readers: not with the room it grew into
    // Remembered weakly, so tracking an old list doesn't keep it alive; one that no reader holds
    // is freed by the assignment below.
    if (streamsJSON_ && streamsJSON_.use_count() > 1) oldStreamLists_.push_back(streamsJSON_);
    streamsJSON_ = std::make_shared<const std::string>(std::move(text));
    // This is the version read before the walk. A change made during the walk therefore still
    // differs from it, and a later request rebuilds.
    streamsVersion_ = version;
    streamsValidUntil_ = until;
    streamsBuiltAt_ = now;
  }
  writeJSON(w, streamsJSON_);
}

void StreamEndpoints::handleStreamControl(ResponseWriter& w, const IncomingRequest& r) {
  if (refuseOversizedJSONBody(w, r)) return;
  std::string streamID, action;
  const std::array<JSONField, 2> fields{{{"streamId", &streamID}, {"action", &action}}};
  // A body that fails to decode may have filled one field already; clearing both keeps half a
  // request from reaching the governor.
  if (!decodeJSONBody(r.msg.body(), fields)) streamID.clear(), action.clear();
  if (refuseLongText(w, "streamId", streamID, kMaxStreamIDBytes)) return;
  if (deps_.node.governor == nullptr) return httpError(w, "no process governor", 503);
  deps_.node.governor->updateBitrate(streamID, action);
  writeJSON(w, R"({"status":"success"})");
}

void StreamEndpoints::handleAnnounce(ResponseWriter& w, const IncomingRequest& r) {
  if (refuseOversizedJSONBody(w, r)) return;
  std::string id, node, mac;
  const std::array<JSONField, 3> fields{{{"id", &id}, {"sourceNode", &node}, {"sourceMac", &mac}}};
  // Stricter than the control and route endpoints, since a record would be stored. "{}" does
  // decode, and is stored under the empty id.
  if (!decodeJSONBody(r.msg.body(), fields)) return httpError(w, "Invalid request body", 400);
  if (refuseLongText(w, "id", id, kMaxStreamIDBytes) || refuseLongText(w, "sourceNode", node, kMaxStreamHolderBytes) ||
      refuseLongText(w, "sourceMac", mac, kMaxStreamMACBytes))
    return;
  debugLog("[API] ANNOUNCE: id={} sourceNode={} sourceMAC={}", id, node, mac);
  Stream s;
  s.id = std::move(id);
  s.sourceNode = std::move(node);
  s.sourceMAC = std::move(mac);
  s.status = "online";
  s.lastSeen = deps_.env.clock->now();
  // This mark is what the caps count, whatever sourceNode the client gave.
  s.localAnnounced = true;
  {
    // One lock around the count and the insert, so simultaneous announcements cannot pass the cap.
    std::lock_guard l(announceMu_);
    // At the caps only ids already announced here may refresh, and only without growing; a new
    // id would add a record. The registry keeps the count and the bytes in step with what the
    // janitor and discovery do meanwhile.
    const auto held = registry_.get(s.id);
    // A record that is held but was not announced here, such as this node's own stream, counts as
    // zero bytes and as an addition. At the cap an announcement can't take over its id.
    const size_t heldBefore = held && held->localAnnounced ? heldBytes(*held) : 0;
    const size_t n = registry_.countLocalAnnounced(), bytes = registry_.localAnnouncedBytes();
    const bool addsRecord = !(held && held->localAnnounced);
    // Sizes are unsigned, so a shrinking record must give 0 here instead of wrapping round to a
    // huge growth.
    const size_t grows = heldBytes(s) > heldBefore ? heldBytes(s) - heldBefore : 0;
    // Reaching the byte limit exactly is allowed: with 1,048,000 of 1,048,576 bytes held, growing
    // by 576 passes and by 577 is refused. A refresh that doesn't grow passes both tests.
    if ((addsRecord && n >= kMaxAnnouncedStreams) || (grows > 0 && bytes + grows > kMaxAnnouncedBytes)) {
      if (announceCapLog_.note() > 0)
        logf("[API] announce refused: {} streams announced through the API, {} KiB of them (limit {}, {} KiB); logged "
             "at most once a minute",
             n, bytes >> 10, kMaxAnnouncedStreams, kMaxAnnouncedBytes >> 10);
      return httpError(w,
                       fmt::format("Too many announced streams (limit {}, or {} KiB of them); announce again once some "
                                   "expire",
                                   kMaxAnnouncedStreams, kMaxAnnouncedBytes >> 10),
                       429);
    }
    registry_.addOrUpdate(std::move(s));
  }
  writeJSON(w, R"({"status":"success"})");
}

void StreamEndpoints::handleTopology(ResponseWriter& w, const IncomingRequest&) {
  std::vector<BatmanNode> mesh;
  // A failed lookup is logged and still answered with 200, listing this node alone.
  if (auto t = deps_.node.watcher.getTopology())
    mesh = std::move(*t);
  else
    logf("Error getting topology: {}. Returning self only.", t.error().text);

  std::string name = deps_.name.get();
  if (name.empty()) name = hostName();
  const BatteryReading battery = deps_.node.battery.getData();
  std::vector<BatmanNode> nodes;
  nodes.reserve(mesh.size() + 1);
  // This node comes first, with its name standing in for a MAC address and the highest link
  // quality, 255.
  nodes.push_back(BatmanNode{.macAddress = name,
                             .name = name,
                             .nextHop = "Direct",
                             .tq = 255,
                             .batteryPct = battery.percentage,
                             .batteryV = battery.voltage});
  for (auto& n : mesh) nodes.push_back(std::move(n));

  debugLog("handleTopology: returning {} nodes", nodes.size());
  JSONWriter j;
  j.beginArray();
  for (const auto& n : nodes) {
    debugLog("  Node: {} ({}), TQ: {}", n.name, n.macAddress, n.tq);
    writeBatmanNode(j, n);
  }
  j.endArray();
  writeJSON(w, j.str());
}

void StreamEndpoints::handleRoute(ResponseWriter& w, const IncomingRequest& r) {
  if (refuseOversizedJSONBody(w, r)) return;
  std::string streamID;
  const std::array<JSONField, 1> fields{{{"streamId", &streamID}}};
  if (!decodeJSONBody(r.msg.body(), fields)) streamID.clear();
  if (refuseLongText(w, "streamId", streamID, kMaxStreamIDBytes)) return;
  const std::stop_token stop = deps_.stop();
  // Succeeds only once the worker has taken the id, so 202 means handed over, not routed. After a
  // timeout the id is not left queued, and the client can repeat the request without doubling it.
  if (!deps_.node.reqChan.sendFor(streamID, opts_.routeHandOff, stop)) {
    // A stop and a timeout both end the wait with false; only the timeout should invite a retry.
    if (stop.stop_requested()) return httpError(w, "agent is shutting down", 503);
    w.header().set(http::field::retry_after, "1");
    return httpError(w, "routing worker busy, retry later", 503);
  }
  w.writeHeader(202);
}

void StreamEndpoints::handleInfo(ResponseWriter& w, const IncomingRequest& r) {
  if (r.msg.method() == http::verb::post) {
    if (refuseOversizedJSONBody(w, r)) return;
    std::string name;
    const std::array<JSONField, 1> fields{{{"name", &name}}};
    // A body that does not decode, or names nothing, leaves the name as it is.
    if (decodeJSONBody(r.msg.body(), fields) && !name.empty()) {
      if (auto why = nodeNameProblem(name)) {
        // The refused name is client text of any length up to the body limit, so it is cut and
        // quoted before it is logged.
        logf("[API] Rename refused: {} is not a usable node name: {}", quote(name.substr(0, 2 * kMaxNodeNameBytes)),
             *why);
        return httpError(w, "Invalid node name: " + *why, 400);
      }
      deps_.name.set(std::move(name));
    }
  }
  // GET and POST share this answer. The name is read back from the shared record, so a POST that
  // changed nothing reports the name still in force.
  JSONWriter j;
  j.beginObject()
      .field("ap_ip", accessPointIP())
      .field("name", deps_.name.get())
      .field("version", kAgentVersion)
      .endObject();
  writeJSON(w, j.str());
}

std::string StreamEndpoints::accessPointIP() const {
  std::lock_guard l(apMu_);
  const MonoTime now = deps_.env.clock->monotonic();
  // A zero time means the interfaces were never read. The lock stays held during the listing, so
  // requests arriving together share one result.
  if (apAt_ == MonoTime{} || now - apAt_ >= std::chrono::seconds(1)) {
    std::vector<NetInterface> ifaces;
    // If the listing fails the list stays empty, and the empty address is cached for the next
    // second like any other result.
    if (auto list = deps_.env.interfaces()) ifaces = std::move(*list);
    apIP_ = accessPointAddress(ifaces);
    apAt_ = now;
  }
  return apIP_;
}

void StreamEndpoints::handleGPS(ResponseWriter& w, const IncomingRequest&) {
  JSONWriter j;
  writeGPS(j, deps_.node.gps.getData());
  writeJSON(w, j.str());
}

void StreamEndpoints::handleHistory(ResponseWriter& w, const IncomingRequest&) {
  if (!deps_.history) return httpError(w, "history not kept", 503);
  std::lock_guard l(historyMu_);
  const MonoTime now = deps_.env.clock->monotonic();
  // No version is compared here, unlike the stream list: samples are reported by their age, so the
  // text goes stale with time alone.
  const bool due = !historyJSON_ || now - historyBuiltAt_ >= kHistoryAnswerInterval;
  const size_t held =
      heldByReaders(oldHistories_) + (historyJSON_ && historyJSON_.use_count() > 1 ? historyJSON_->capacity() : 0);
  // With answers of 600 KB and a bound of 2,097,152 bytes, three held copies (1.8 MB) still allow
  // a new one, while four (2.4 MB) keep the current answer in service.
  if (due && held <= kMaxOldHistoryBytes) {
    std::string text = deps_.history->toJSON();
    text.push_back('\n');
    text.shrink_to_fit();
    if (historyJSON_ && historyJSON_.use_count() > 1) oldHistories_.push_back(historyJSON_);
    historyJSON_ = std::make_shared<const std::string>(std::move(text));
    historyBuiltAt_ = now;
  }
  writeJSON(w, historyJSON_);
}

void StreamEndpoints::handleNetwork(ResponseWriter& w, const IncomingRequest& r) {
  w.header().set(http::field::content_type, "application/json");
  const auto m = r.msg.method();
  if (m == http::verb::post || m == http::verb::put) {
    if (refuseOversizedJSONBody(w, r)) return;
    std::string name, pass;
    const std::array<JSONField, 2> fields{{{"networkName", &name}, {"networkPass", &pass}}};
    // A name is required, but a missing or empty password is accepted and becomes the default in
    // setNetwork.
    if (!decodeJSONBody(r.msg.body(), fields) || name.empty())
      return httpError(w, "Invalid network configuration payload", 400);
    setNetwork(std::move(name), std::move(pass));
  }
  // Read back so the answer shows the stored values. The password is deliberately absent from the
  // fields below; only the name and its hash go out.
  NetworkSetting s = getNetwork();
  JSONWriter j;
  j.beginObject().field("configured", true).field("networkHash", s.hash).field("networkName", s.name).endObject();
  writeJSON(w, j.str());
}

}  // namespace velorand
