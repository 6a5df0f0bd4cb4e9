/*
 * Receives CoT from peers on an encrypted gossip topic and passes it to a local UDP receiver.
 * startCotBridge builds the stack from the bottom up: host, gossip router, sink, bridge, then
 * discovery and port mapping if asked for. createCotBridge joins the topic, derives the key and
 * starts a thread in listen, which opens each message, drops this node's own and gives the XML to
 * the sink. The upper parts use the host by reference or raw pointer, so CotGossipNode's
 * destructor takes them down before it.
 */
#include "cot_gossip/cot_gossip_bridge.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/threads.h"
#include "base/json_writer.h"
#include "crypto/encoding.h"
#include "crypto/network_key.h"
#include "p2p/nat_pmp.h"

namespace velorand {

Result<void> UDPCotSink::send(std::string_view cotXML) {
  if (!conn_.valid()) return fail("use of closed network connection");
  // One call sends one datagram holding the whole event. On a connected UDP socket the error may
  // stem from an earlier datagram that the peer's machine refused.
  if (::send(conn_.get(), cotXML.data(), cotXML.size(), MSG_NOSIGNAL) < 0)
    return fail(fmt::format("write udp: {}", std::strerror(errno)));
  return {};
}

// Splitting at the last colon keeps IPv6 hosts whole: "[::1]:4242" gives host "[::1]" and port
// "4242". The brackets are then removed, because getaddrinfo doesn't accept them.
Result<std::unique_ptr<UDPCotSink>> openUDPCotSink(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("address {}: missing port in address", address));
  std::string host(address.substr(0, colon)), port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE resolves to the loopback address, so
  // ":4242" means this machine.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(fmt::format("dial udp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  Error last("no address");
  for (auto* ai = res; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A UDP connect sends nothing, it only sets the peer. Success therefore doesn't mean that
    // anyone is listening there.
    if (!fd.valid() || ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      // If every address fails, the caller gets the error of the last one tried.
      last = Error(fmt::format("dial udp {}: {}", address, std::strerror(errno)));
      continue;
    }
    return std::make_unique<UDPCotSink>(std::move(fd));
  }
  return fail(last);
}

// Writes the form decodeCotEnvelope reads: "o" for the origin, in clear beside the ciphertext, and
// "e" for the encrypted part.
std::string toJSON(const CotEnvelope& e) {
  JSONWriter w;
  w.beginObject();
  w.field("o", e.origin);
  w.key("e");
  writeJSON(w, e.enc);
  w.endObject();
  return w.take();
}

// Fails in two ways that listen tells apart: a malformed envelope gives an ordinary error, while a
// payload that doesn't decrypt or holds no event gives NotCot.
Result<OpenedCot> decodeCotEnvelope(std::span<const uint8_t> data, std::span<const uint8_t> key) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto v = parseJSON(text);
  if (!v) return fail(v.error().wrap("cot: malformed envelope JSON"));
  if (!v->is_object()) return fail("cot: malformed envelope JSON: want a JSON object");
  CotEnvelope env;
  const JSONField fields[] = {{"o", &env.origin}};
  if (auto r = decodeFields(v->as_object(), fields); !r) return fail(r.error().wrap("cot: malformed envelope JSON"));
  // A missing or null "e" isn't an error at this point; env.enc then stays as constructed and goes
  // through the checks below.
  if (const auto* e = findMember(v->as_object(), "e"); e && !e->is_null()) {
    auto enc = gcmEnvelopeFromJSON(*e);
    if (!enc) return fail(enc.error().wrap("cot: malformed envelope JSON"));
    env.enc = std::move(*enc);
  }
  // The decoded bytes are thrown away. The two checks only make sure that bad base64 is reported
  // as a malformed envelope and not as NotCot.
  if (auto iv = base64Decode(env.enc.iv); !iv) return fail(iv.error().wrap("cot: malformed envelope iv base64"));
  if (auto ct = base64Decode(env.enc.ct); !ct) return fail(ct.error().wrap("cot: malformed envelope ct base64"));
  auto plain = decryptPayloadGCM(env.enc, key);
  if (!plain || plain->find("<event") == std::string::npos) return fail(ErrorCode::NotCot, std::string(kCotNotCotError));
  return OpenedCot{std::move(*plain), std::move(env.origin)};
}

// The hash covers name and password, so peers meet on a topic only if both agree. An empty name
// and "default" lead to the same topic.
std::string cotGossipTopicName(std::string_view name, std::string_view password, std::string_view defaultPassword) {
  if (name.empty()) name = "default";
  if (password.empty()) password = defaultPassword;
  return "/velorand/cot/" + networkHash(name, password);
}

CotBridgeOutput stdoutLines() {
  return [](std::string_view line) {
    // The newline is added to a copy first, so that text and line end go out in one write unless
    // the system splits it.
    std::string l(line);
    l += '\n';
    size_t off = 0;
    while (off < l.size()) {
      ssize_t n = ::write(STDOUT_FILENO, l.data() + off, l.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // Any error other than an interrupted call drops the rest of the line, and the caller isn't
      // told.
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
}

CotBridge::~CotBridge() {
  // Unhooks the caller's stop token first, then stops the bridge's own context, which listen waits
  // on. The join is essential because the thread works on a raw pointer to this object. The thread
  // isn't joinable if creation failed before it was started.
  parent_.reset();
  ctx_.request_stop();
  if (receiver_.joinable()) receiver_.join();
}

void CotBridge::listen(std::stop_token st) {
  for (;;) {
    auto msg = sub_->next(st);
    if (!msg) return;
    // Skips messages that came straight from this host. A copy relayed by another peer carries
    // that peer's id here and is caught by the origin check further down.
    if (msg->receivedFrom == host_->id()) continue;
    auto opened = decodeCotEnvelope(msg->data, key_);
    if (!opened) {
      // NotCot is dropped without a line, so traffic under another key doesn't fill the output.
      if (!opened.error().is(ErrorCode::NotCot)) out_(fmt::format("[CotBridge] dropped inbound CoT: {}", opened.error().text));
      continue;
    }
    if (opened->origin.empty() || opened->origin == selfID_) continue;
    // A failed send is ignored, so that one lost datagram doesn't end the loop. Without a sink,
    // messages are opened and then dropped.
    if (sink_) (void)sink_->send(opened->cot);
  }
}

Result<std::unique_ptr<CotBridge>> createCotBridge(std::stop_token stop, CotBridgeDeps deps) {
  auto b = std::unique_ptr<CotBridge>(new CotBridge());
  auto topic = deps.router.join(cotGossipTopicName(deps.name, deps.password, deps.defaultPassword));
  if (!topic) return fail(topic.error());
  auto sub = (*topic)->subscribe();
  if (!sub) return fail(sub.error());
  auto key = networkKeyGCM(deps.name, deps.password);
  if (!key) return fail(key.error().wrap("cot: derive network key"));
  b->host_ = &deps.host;
  b->topic_ = *topic;
  b->sub_ = *sub;
  b->key_ = std::move(*key);
  b->selfID_ = deps.host.id().text();
  b->sink_ = std::move(deps.sink);
  b->out_ = std::move(deps.out);
  // The callback holds a copy of the stop source, which shares its state with ctx_. If stop was
  // already requested it runs right here, and listen starts with a stopped token.
  b->parent_.emplace(stop, [src = b->ctx_]() mutable { src.request_stop(); });
  // Must stay behind the assignments above: listen reads those members without a lock. It waits on
  // ctx_'s token and ignores the one the thread passes in.
  auto t = Thread::start("cot-gossip", [self = b.get(), tok = b->ctx_.get_token()](std::stop_token) { self->listen(tok); });
  if (!t) return fail(t.error());
  b->receiver_ = std::move(*t);
  return b;
}

void CotMDNSNotifee::handlePeerFound(const p2p::PeerID& id, const std::vector<std::string>& addrs) {
  if (stop_.stop_requested() || id == host_.id()) return;
  {
    std::lock_guard lk(*mu_);
    // Answers cost nothing to forge: a flood of made-up peers gets a few dials, not a thread each.
    if (dialing_->count(id) || dialing_->size() >= kMaxConcurrentDials) return;
    // Entered before the task starts, because the task may finish and erase the id before runTask
    // returns. Inserting afterwards could leave the id behind and block that peer for good.
    dialing_->insert(id);
  }
  // The mutex and the set are captured as copies of their pointers, so the task doesn't need this
  // object any more. The host is captured by reference and must outlive the task.
  bool started = host_.runTask([&host = host_, id, addrs, mu = mu_, dialing = dialing_](std::stop_token) {
    (void)host.connect(id, addrs);
    std::lock_guard lk(*mu);
    dialing->erase(id);
  });
  // No task will run to release the slot, so it has to be given back here.
  if (!started) {
    std::lock_guard lk(*mu_);
    dialing_->erase(id);
  }
}

// The order matters. Discovery calls into the host, and the bridge's thread reads from a router
// subscription, so both end first. The host is closed while the router still exists, and the
// router goes before the host it was built on. host is empty if starting it failed.
CotGossipNode::~CotGossipNode() {
  portMapping.reset();
  discovery.reset();
  bridge.reset();
  if (host) host->close();
  router.reset();
  host.reset();
}

Result<CotGossipNode> startCotBridge(std::stop_token stop, const CotBridgeStartDeps& deps,
                                     const CotBridgeStartOptions& opts) {
  const int port = deps.port;
  CotGossipNode node;
  p2p::P2PHostOptions ho;
  ho.listenIP = opts.listenIP;
  ho.env = opts.env;
  ho.maxPartialBytes = opts.maxPartialBytes;
  ho.maxPartialBytesPerAddress = opts.maxPartialBytesPerAddress;
  ho.maxBufferedBytes = opts.maxBufferedBytes;
  ho.maxBufferedBytesPerAddress = opts.maxBufferedBytesPerAddress;
  ho.maxQueuedBytesPerConnection = opts.maxQueuedBytesPerConnection;
  // Checked before the cast to 16 bits, which would turn 70000 into 4464 without notice.
  if (port < 0 || port > 65535) return fail(fmt::format("invalid port {}", port));
  ho.port = static_cast<uint16_t>(port);
  auto host = p2p::P2PHost::start(stop, ho);
  if (!host) return fail(host.error());
  node.host = std::move(*host);
  p2p::GossipSubOptions ro;
  ro.env = opts.env;
  ro.maxRPCBytes = opts.maxRPCBytes;
  ro.sendQueueTotalBytes = opts.sendQueueTotalBytes;
  ro.mcacheBytes = opts.mcacheBytes;
  auto router = p2p::GossipSubRouter::create(stop, *node.host, ro);
  if (!router) return fail(router.error());  // node's destructor closes the host
  node.router = std::move(*router);
  std::shared_ptr<CotSink> sink;
  // With no address the sink stays null and the bridge runs without passing events on. An address
  // that can't be opened, in contrast, fails the whole start.
  if (!deps.atakAddr.empty()) {
    auto s = openUDPCotSink(deps.atakAddr);
    if (!s) return fail(s.error());
    sink = std::move(*s);
  }
  auto bridge = createCotBridge(stop, {.host = *node.host,
                                       .router = *node.router,
                                       .name = deps.name,
                                       .password = deps.password,
                                       .sink = sink,
                                       .defaultPassword = opts.defaultNetworkPassword,
                                       .out = opts.out});
  if (!bridge) return fail(bridge.error());
  node.bridge = std::move(*bridge);
  if (opts.mdns) {
    auto notifee = std::make_shared<CotMDNSNotifee>(*node.host, stop);
    // Stays valid when node is returned by value, because only the owning pointer moves and not
    // the host. The destructor ends discovery before the host.
    p2p::P2PHost* host = node.host.get();
    auto disc = p2p::MDNSPeerDiscovery::start(
        stop, {.serviceTag = std::string(kCotMDNSServiceTag), .interval = opts.mdnsInterval, .env = opts.env}, host->id(),
        [host] {
          std::vector<std::string> out;
          for (auto& a : host->listenAddrs()) out.push_back(a + "/p2p/" + host->id().text());
          return out;
        },
        [notifee](const p2p::MDNSFoundPeer& p) { notifee->handlePeerFound(p.id, p.addrs); });
    // Peers can still connect in other ways, so a failure is only reported and node.discovery
    // stays empty.
    if (disc)
      node.discovery = std::move(*disc);
    else
      opts.out(fmt::format("[CotBridge] mDNS start failed (non-fatal): {}", disc.error().text));
  }
  if (opts.natPortMapping) {
    // Without a default route there is no gateway to ask, and nothing to map behind.
    if (auto m = p2p::NATPortMapping::start(stop, {.port = node.host->port(), .env = opts.env}))
      node.portMapping = std::move(*m);
  }
  opts.out(fmt::format("[CotBridge] peering CoT on {} as {}", node.bridge->topicName(), node.host->id().text()));
  return node;
}

}  // namespace velorand
