#include "p2p/p2p_host.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/log.h"
#include "base/netif.h"
#include "base/strings.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"

namespace velorand::p2p {
namespace {
constexpr size_t kIdentifyMax = 8192;
constexpr size_t kWorkersPerConnection = 8;
}  // namespace

Result<std::unique_ptr<P2PHost>> P2PHost::start(std::stop_token stop, P2PHostOptions opts) {
  auto id = Ed25519Identity::generate();
  if (!id) return fail(id.error());
  auto fd = tcpListen(opts.listenIp, opts.port);
  if (!fd) return fail(fd.error());
  auto host = std::unique_ptr<P2PHost>(new P2PHost(stop, std::move(opts), std::move(*id), std::move(*fd)));
  auto accept = Thread::start("p2p-accept", [h = host.get(), tok = host->stopSrc_.get_token()](std::stop_token) {
    h->acceptLoop(tok);
  });
  if (!accept) return fail(accept.error());
  host->acceptThread_ = std::move(*accept);
  return host;
}

P2PHost::P2PHost(std::stop_token stop, P2PHostOptions opts, Ed25519Identity id, Fd listener)
    : opts_(std::move(opts)),
      identity_(std::move(id)),
      listener_(std::move(listener)),
      workers_("p2p-conn", opts_.maxConnections * (1 + kWorkersPerConnection)) {
  port_ = boundPort(listener_.get());
  ownStop_.emplace(stopSrc_.get_token(), [this] { wake(); });
  parentStop_.emplace(stop, [this] { stopSrc_.request_stop(); });
}

P2PHost::~P2PHost() {
  close();
  parentStop_.reset();
  ownStop_.reset();
}

void P2PHost::wake() {
  std::lock_guard lk(mu_);
  ::shutdown(listener_.get(), SHUT_RDWR);
  for (auto* t : pendingTcp_) t->shutdown();
  for (auto& [peer, c] : conns_) {
    c->mux->close();
    c->tcp->shutdown();
  }
}

void P2PHost::close() {
  stopSrc_.request_stop();
  acceptThread_.join();
  wake();
  workers_.stopAndJoin();
}

std::vector<std::string> P2PHost::listenAddrs() const {
  std::vector<std::string> out;
  if (opts_.listenIp != "0.0.0.0") {
    out.push_back(TcpMultiaddr{opts_.listenIp, port_, {}}.text());
    return out;
  }
  auto ifs = listInterfaces();
  if (!ifs) return out;
  for (const auto& i : *ifs) {
    if (!i.up()) continue;
    for (const auto& a : i.addrs)
      if (!a.v6) out.push_back(TcpMultiaddr{a.ip, port_, {}}.text());
  }
  return out;
}

void P2PHost::setStreamHandler(std::string protocol, StreamHandler h) {
  std::lock_guard lk(mu_);
  handlers_[std::move(protocol)] = std::move(h);
}

void P2PHost::addPeerCallback(PeerCallback cb) {
  std::lock_guard lk(mu_);
  peerCallbacks_.push_back(std::move(cb));
}

std::vector<std::string> P2PHost::protocols() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out{std::string(kIdentifyProtocol), std::string(kPingProtocol)};
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

std::vector<PeerId> P2PHost::connectedPeers() const {
  std::lock_guard lk(mu_);
  std::vector<PeerId> out;
  for (const auto& [p, c] : conns_)
    if (out.empty() || out.back() != p) out.push_back(p);
  return out;
}

void P2PHost::disconnect(const PeerId& peer) {
  std::vector<std::shared_ptr<Connection>> cs;
  {
    std::lock_guard lk(mu_);
    auto range = conns_.equal_range(peer);
    for (auto it = range.first; it != range.second; ++it) cs.push_back(it->second);
  }
  for (auto& c : cs) {
    c->mux->close();
    c->tcp->shutdown();
  }
}

Result<> P2PHost::spawn(std::function<void(std::stop_token)> fn) {
  if (stopSrc_.stop_requested()) return fail("host closed");
  return workers_.spawn([fn = std::move(fn), tok = stopSrc_.get_token()](std::stop_token) { fn(tok); });
}

void P2PHost::acceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{listener_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 500);
    if (r <= 0 || st.stop_requested()) continue;
    Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    {
      std::lock_guard lk(mu_);
      if (connectionCount_ >= opts_.maxConnections) continue;  // closes fd
      ++connectionCount_;
    }
    auto tcp = std::make_unique<TcpStream>(std::move(fd));
    auto holder = std::make_shared<std::unique_ptr<TcpStream>>(std::move(tcp));
    if (!spawn([this, holder](std::stop_token t) { serveConnection(t, std::move(*holder), false, std::nullopt, nullptr); })) {
      std::lock_guard lk(mu_);
      --connectionCount_;
    }
  }
}

Result<void> P2PHost::connect(const PeerId& peer, const std::vector<std::string>& multiaddrs) {
  if (peer == id()) return fail("cannot dial self");
  {
    std::lock_guard lk(mu_);
    if (conns_.count(peer)) return {};
  }
  Error last("no usable address");
  for (const auto& text : multiaddrs) {
    auto ma = parseTcpMultiaddr(text);
    if (!ma) {
      last = ma.error();
      continue;
    }
    if (!ma->peerId.empty() && ma->peerId != peer.text()) {
      last = Error("multiaddr names another peer");
      continue;
    }
    {
      std::lock_guard lk(mu_);
      if (stopSrc_.stop_requested()) return fail("host closed");
      if (connectionCount_ >= opts_.maxConnections) return fail("too many connections");
      ++connectionCount_;
    }
    auto fd = tcpDial(ma->ip, ma->port, opts_.dialTimeout);
    if (!fd) {
      std::lock_guard lk(mu_);
      --connectionCount_;
      last = fd.error();
      continue;
    }
    auto ready = std::make_shared<std::promise<Result<void>>>();
    auto fut = ready->get_future();
    auto holder = std::make_shared<std::unique_ptr<TcpStream>>(std::make_unique<TcpStream>(std::move(*fd)));
    if (auto started = spawn([this, holder, peer, ready](std::stop_token t) {
          serveConnection(t, std::move(*holder), true, peer, ready);
        });
        !started) {
      std::lock_guard lk(mu_);
      --connectionCount_;
      return fail(started.error());
    }
    auto r = fut.get();
    if (r) return {};
    last = r.error();
  }
  return fail(last);
}

void P2PHost::serveConnection(std::stop_token st, std::unique_ptr<TcpStream> tcp, bool dialer,
                              std::optional<PeerId> expect, std::shared_ptr<std::promise<Result<void>>> ready) {
  if (!tcp) return;  // spawn refused during shutdown
  auto report = [&](Result<void> r) {
    if (ready) ready->set_value(std::move(r));
    ready.reset();
  };
  {
    std::lock_guard lk(mu_);
    pendingTcp_.push_back(tcp.get());
  }
  auto unpend = [&] {
    std::lock_guard lk(mu_);
    pendingTcp_.erase(std::find(pendingTcp_.begin(), pendingTcp_.end(), tcp.get()));
  };
  auto release = [&] {
    std::lock_guard lk(mu_);
    --connectionCount_;
  };
  if (st.stop_requested()) {
    unpend();
    release();
    report(fail("host closed"));
    return;
  }
  tcp->setReadTimeout(opts_.handshakeTimeout);
  tcp->setWriteTimeout(opts_.writeTimeout);
  auto upgrade = [&]() -> Result<NoiseHandshakeResult> {
    auto proto = dialer ? multistreamSelect(*tcp, {std::string(kNoiseProtocolId)})
                        : multistreamHandle(*tcp, {std::string(kNoiseProtocolId)});
    if (!proto) return fail(proto.error());
    auto hs = runNoiseHandshake(*tcp, dialer, identity_, expect, {std::string(kYamuxProtocolId)});
    if (!hs) return fail(hs.error());
    // We always offer our muxer in the handshake, so the muxer is settled there and not by a
    // further multistream exchange; a remote list must include yamux.
    if (!hs->remoteMuxers.empty() &&
        std::find(hs->remoteMuxers.begin(), hs->remoteMuxers.end(), kYamuxProtocolId) == hs->remoteMuxers.end())
      return fail("no common stream muxer");
    return hs;
  };
  auto hs = upgrade();
  unpend();
  if (!hs) {
    debugLog("[p2p] upgrade of {} failed: {}", tcp->remoteAddress(), hs.error().text);
    release();
    report(fail(hs.error()));
    return;
  }
  tcp->setReadTimeout(std::chrono::milliseconds(0));
  auto conn = std::make_shared<Connection>();
  conn->peer = hs->remotePeer;
  conn->remoteAddr = tcp->remoteAddress();
  auto transport = std::make_shared<SecureTransport>();
  conn->tcp = tcp.get();
  transport->tcp = std::move(tcp);
  transport->secure = std::move(hs->session);
  conn->transport = transport;
  std::weak_ptr<Connection> weak = conn;
  YamuxOptions yo;
  yo.client = dialer;
  yo.maxInboundStreams = opts_.maxStreamsPerConnection;
  yo.writeTimeout = opts_.writeTimeout;
  conn->mux = YamuxSession::create(
      *transport->secure, yo,
      [this, weak](std::shared_ptr<YamuxStream> s) {
        if (auto c = weak.lock()) onInboundStream(c, std::move(s));
      },
      transport);
  bool first;
  std::vector<PeerCallback> cbs;
  {
    std::lock_guard lk(mu_);
    if (stopSrc_.stop_requested()) {
      --connectionCount_;
      report(fail("host closed"));
      return;
    }
    first = conns_.count(conn->peer) == 0;
    conns_.emplace(conn->peer, conn);
    cbs = peerCallbacks_;
  }
  report({});
  if (first)
    for (auto& cb : cbs) cb(conn->peer, true);

  auto r = conn->mux->run();
  if (!r) debugLog("[p2p] connection to {} ended: {}", conn->peer.text(), r.error().text);
  conn->mux->close();
  conn->tcp->shutdown();
  bool last;
  {
    std::lock_guard lk(mu_);
    auto range = conns_.equal_range(conn->peer);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == conn) {
        conns_.erase(it);
        break;
      }
    last = conns_.count(conn->peer) == 0;
    --connectionCount_;
    cbs = peerCallbacks_;
  }
  if (last)
    for (auto& cb : cbs) cb(conn->peer, false);
  // conn (and its socket) goes when the last stream worker lets go of it.
}

void P2PHost::onInboundStream(const std::shared_ptr<Connection>& c, std::shared_ptr<YamuxStream> s) {
  // At the cap, or with no thread to spare, the stream is reset: the peer may try again.
  auto started = spawn([this, c, s](std::stop_token st) mutable {
    auto proto = multistreamHandle(*s, protocols());
    if (!proto) {
      s->reset();
      return;
    }
    if (*proto == kIdentifyProtocol) {
      handleIdentify(c, std::move(s));
      return;
    }
    if (*proto == kPingProtocol) {
      std::array<uint8_t, 32> buf;
      while (!st.stop_requested()) {
        if (!readExact(*s, buf) || !s->writeAll(buf)) break;
      }
      s->closeWrite();
      return;
    }
    StreamHandler h;
    {
      std::lock_guard lk(mu_);
      auto it = handlers_.find(*proto);
      if (it != handlers_.end()) h = it->second;
    }
    if (h) h(std::move(s), c->peer, st);
  });
  if (!started) s->reset();
}

void P2PHost::handleIdentify(const std::shared_ptr<Connection>& c, std::shared_ptr<YamuxStream> s) {
  PbWriter w;
  w.bytesField(1, identity_.publicKeyProto());
  for (const auto& a : listenAddrs()) {
    auto ma = parseTcpMultiaddr(a);
    if (ma) w.bytesField(2, encodeTcpMultiaddr(*ma));
  }
  for (const auto& p : protocols()) w.bytesField(3, p);
  auto colon = c->remoteAddr.rfind(':');
  if (colon != std::string::npos) {
    auto port = parseDecimalInt(std::string_view(c->remoteAddr).substr(colon + 1));
    if (port) w.bytesField(4, encodeTcpMultiaddr({c->remoteAddr.substr(0, colon), static_cast<uint16_t>(*port), {}}));
  }
  w.bytesField(5, std::string_view("ipfs/0.1.0"));
  w.bytesField(6, opts_.agentVersion);
  if (w.bytes().size() <= kIdentifyMax) (void)writeLengthPrefixed(*s, w.bytes());
  s->closeWrite();
}

Result<P2PHost::OpenedStream> P2PHost::newStream(const PeerId& peer, const std::vector<std::string>& protocols) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(peer);
    if (it == conns_.end()) return fail("not connected to " + peer.text());
    c = it->second;
  }
  auto s = c->mux->openStream();
  if (!s) return fail(s.error());
  auto proto = multistreamSelect(**s, protocols);
  if (!proto) {
    (*s)->reset();
    return fail(proto.error());
  }
  return OpenedStream{*s, *proto};
}

}  // namespace velorand::p2p
