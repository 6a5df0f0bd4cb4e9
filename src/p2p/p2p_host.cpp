#include "p2p/p2p_host.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/gotext.h"
#include "base/log.h"
#include "base/netif.h"
#include "base/strings.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"

namespace velorand::p2p {
namespace {
constexpr size_t kIdentifyMax = 8192;
constexpr size_t kPingSize = 32;
// What a stream may have buffered on the reader before its negotiation must have made progress:
// two of the longest multistream messages.
constexpr size_t kNegotiationBuffer = 2 * (kMultistreamMaxLine + 2);
// Stream handlers share one pool of threads, so this keeps a single connection from filling it: a
// fifth handler stream at the same time is reset.
constexpr size_t kStreamThreadsPerConnection = 4;
constexpr size_t kMessageStreamsPerConnection = 2;
constexpr size_t kTasks = 2 * 64 + kDialReserve;

std::string addressOnly(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  return colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
}
}  // namespace

Result<std::unique_ptr<P2PHost>> P2PHost::start(std::stop_token stop, P2PHostOptions opts) {
  auto id = Ed25519Identity::generate();
  if (!id) return fail(id.error());
  auto fd = tcpListen(opts.listenIP, opts.port);
  if (!fd) return fail(fd.error());
  auto host = std::unique_ptr<P2PHost>(new P2PHost(stop, std::move(opts), std::move(*id), std::move(*fd)));
  auto tok = host->stopSrc_.get_token();
  auto accept = Thread::start("p2p-accept", [h = host.get(), tok](std::stop_token) { h->acceptLoop(tok); });
  if (!accept) return fail(accept.error());
  host->acceptThread_ = std::move(*accept);
  if (host->opts_.sweepInterval.count() > 0) {
    auto sweeper = Thread::start("p2p-sweep", [h = host.get(), tok](std::stop_token) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      while (!cv.wait_for(lk, tok, h->opts_.sweepInterval, [] { return false; }) && !tok.stop_requested()) h->sweep();
    });
    if (!sweeper) return fail(sweeper.error());
    host->sweepThread_ = std::move(*sweeper);
  }
  return host;
}

P2PHost::P2PHost(std::stop_token stop, P2PHostOptions opts, Ed25519Identity id, Fd listener)
    : opts_(std::move(opts)),
      identity_(std::move(id)),
      listener_(std::move(listener)),
      partial_(std::make_shared<ByteBudget>(opts_.maxPartialBytes, opts_.maxPartialBytesPerAddress)),
      buffered_(std::make_shared<YamuxBudget>(opts_.maxBufferedBytes, opts_.maxBufferedBytesPerAddress)),
      cutLog_(*opts_.env->clock),
      connThreads_("p2p-conn", opts_.maxConnections),
      streamThreads_("p2p-stream", opts_.maxStreamThreads),
      tasks_("p2p-task", kTasks) {
  port_ = boundPort(listener_.get());
  ownStop_.emplace(stopSrc_.get_token(), [this] { wake(); });
  parentStop_.emplace(stop, [this] { stopSrc_.request_stop(); });
}

P2PHost::~P2PHost() {
  close();
  // Destroying a stop callback waits for one that is running on another thread, so after these two
  // lines no callback can touch the host.
  parentStop_.reset();
  ownStop_.reset();
}

void P2PHost::wake() {
  std::lock_guard lk(mu_);
  ::shutdown(listener_.get(), SHUT_RDWR);
  for (auto& p : pending_) p.tcp->shutdown();
  // The socket first: the session's GoAway then fails at once instead of waiting, under the
  // lock, on a peer that stopped reading.
  for (auto& [peer, c] : conns_) {
    c->tcp->shutdown();
    c->mux->close();
  }
}

void P2PHost::close() {
  stopSrc_.request_stop();
  acceptThread_.join();
  sweepThread_.join();
  // A second request_stop() does not run the callbacks again, so the shutdown is repeated here,
  // once no thread can accept or sweep any more.
  wake();
  tasks_.stopAndJoin();
  streamThreads_.stopAndJoin();
  connThreads_.stopAndJoin();
}

std::vector<std::string> P2PHost::listenAddrs() const {
  std::vector<std::string> out;
  if (opts_.listenIP != "0.0.0.0") {
    out.push_back(TCPMultiaddr{opts_.listenIP, port_, {}}.text());
    return out;
  }
  auto ifs = opts_.env->interfaces();
  if (!ifs) return out;
  for (const auto& i : *ifs) {
    if (!i.up()) continue;
    for (const auto& a : i.addrs)
      if (!a.v6) out.push_back(TCPMultiaddr{a.ip, port_, {}}.text());
  }
  return out;
}

void P2PHost::setStreamHandler(std::string protocol, StreamHandler h) {
  std::lock_guard lk(mu_);
  handlers_[std::move(protocol)] = std::move(h);
}

// The handler runs inside serviceInbound(), not on a thread of its own, so a slow one delays the
// servicing of that connection. If a protocol is registered here and as a stream handler, this
// route wins.
void P2PHost::setMessageHandler(std::string protocol, size_t maxMessageBytes, MessageHandler h) {
  std::lock_guard lk(mu_);
  messageRoutes_[std::move(protocol)] = MessageRoute{maxMessageBytes, std::move(h)};
}

// A callback added late is not told of peers already connected, but it still hears when their last
// connection ends.
void P2PHost::addPeerCallback(PeerCallback cb) {
  std::lock_guard lk(mu_);
  peerCallbacks_.push_back(std::move(cb));
}

std::vector<std::string> P2PHost::protocols() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out{std::string(kIdentifyProtocol), std::string(kPingProtocol)};
  for (const auto& [p, h] : handlers_) out.push_back(p);
  for (const auto& [p, r] : messageRoutes_) out.push_back(p);
  return out;
}

std::vector<PeerID> P2PHost::connectedPeers() const {
  std::lock_guard lk(mu_);
  std::vector<PeerID> out;
  for (const auto& [p, c] : conns_)
    if (out.empty() || out.back() != p) out.push_back(p);
  return out;
}

void P2PHost::disconnect(const PeerID& peer) {
  std::vector<std::shared_ptr<Connection>> cs;
  {
    std::lock_guard lk(mu_);
    auto range = conns_.equal_range(peer);
    for (auto it = range.first; it != range.second; ++it) cs.push_back(it->second);
  }
  for (auto& c : cs) {
    c->tcp->shutdown();  // first: no GoAway that waits on the peer
    c->mux->close();
  }
}

// Tasks get the host's stop token instead of the group's. When this fails the task will not run,
// so the caller must give back any slot or counter it took for it.
Result<> P2PHost::spawn(ThreadGroup& group, std::function<void(std::stop_token)> fn) {
  if (stopSrc_.stop_requested()) return fail("host closed");
  return group.spawn([fn = std::move(fn), tok = stopSrc_.get_token()](std::stop_token) { fn(tok); });
}

P2PHost::Counts P2PHost::counts() const {
  Counts out;
  std::vector<std::shared_ptr<Connection>> cs;
  {
    std::lock_guard lk(mu_);
    out.connections = connectionCount_;
    for (const auto& [p, c] : conns_) cs.push_back(c);
  }
  for (const auto& c : cs) {
    out.queuedBytes += c->tcp->backlog().queued;
    std::lock_guard lk(c->inMu);
    for (const auto& [id, in] : c->inbound) out.negotiating += in.phase == Inbound::Phase::Negotiating;
  }
  out.streamThreads = streamThreadCount_.load();
  out.partialBytes = partial_->held();
  out.bufferedBytes = buffered_->held();
  return out;
}

// Call with mu_ held, once for each slot taken. An empty address marks our own dial, which counts
// in the total but not per address.
void P2PHost::releaseSlot(const std::string& inboundAddr) {
  --connectionCount_;
  if (inboundAddr.empty()) return;
  if (auto it = perAddress_.find(inboundAddr); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

void P2PHost::acceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{listener_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 500);
    if (r <= 0 || st.stop_requested()) continue;
    Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    auto tcp = std::make_unique<TCPStream>(std::move(fd));
    std::string addr = addressOnly(tcp->remoteAddress());
    {
      std::lock_guard lk(mu_);
      // Our own dials keep a reserve that remotes cannot take.
      const size_t inboundCap = opts_.maxConnections > kDialReserve ? opts_.maxConnections - kDialReserve : 1;
      if (connectionCount_ >= inboundCap || perAddress_[addr] >= opts_.maxConnectionsPerAddress) {
        if (perAddress_[addr] == 0) perAddress_.erase(addr);
        continue;  // closes the socket
      }
      ++connectionCount_;
      ++perAddress_[addr];
    }
    auto holder = std::make_shared<std::unique_ptr<TCPStream>>(std::move(tcp));
    if (!spawn(connThreads_, [this, holder, addr](std::stop_token t) {
          serveConnection(t, std::move(*holder), false, std::nullopt, nullptr, addr);
        })) {
      std::lock_guard lk(mu_);
      releaseSlot(addr);
    }
  }
}

Result<void> P2PHost::connect(const PeerID& peer, const std::vector<std::string>& multiaddrs) {
  if (peer == id()) return fail("cannot dial self");
  {
    // A connection that is going away (its session closed) does not count.
    std::lock_guard lk(mu_);
    auto range = conns_.equal_range(peer);
    for (auto it = range.first; it != range.second; ++it)
      if (!it->second->mux->closed()) return {};
  }
  Error last("no usable address");
  for (const auto& text : multiaddrs) {
    auto ma = parseTCPMultiaddr(text);
    if (!ma) {
      last = ma.error();
      continue;
    }
    if (!ma->peerID.empty() && ma->peerID != peer.text()) {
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
      releaseSlot({});
      last = fd.error();
      continue;
    }
    auto ready = std::make_shared<std::promise<Result<void>>>();
    auto fut = ready->get_future();
    auto holder = std::make_shared<std::unique_ptr<TCPStream>>(std::make_unique<TCPStream>(std::move(*fd)));
    if (auto started = spawn(connThreads_, [this, holder, peer, ready](std::stop_token t) {
          serveConnection(t, std::move(*holder), true, peer, ready, {});
        });
        !started) {
      std::lock_guard lk(mu_);
      releaseSlot({});
      return fail(started.error());
    }
    auto r = fut.get();
    if (r) return {};
    last = r.error();
  }
  return fail(last);
}

Result<NoiseHandshakeResult> P2PHost::upgrade(TCPStream& tcp, bool dialer, const std::optional<PeerID>& expect) {
  auto proto = dialer ? multistreamSelect(tcp, {std::string(kNoiseProtocolID)})
                      : multistreamHandle(tcp, {std::string(kNoiseProtocolID)});
  if (!proto) return fail(proto.error());
  std::vector<std::string> ours;
  if (opts_.offerMuxerInHandshake) ours.emplace_back(kYamuxProtocolID);
  auto hs = runNoiseHandshake(tcp, dialer, identity_, expect, ours);
  if (!hs) return fail(hs.error());
  if (!ours.empty() && !hs->remoteMuxers.empty()) {
    // Both named their muxers in the handshake: the muxer is settled there.
    if (std::find(hs->remoteMuxers.begin(), hs->remoteMuxers.end(), kYamuxProtocolID) == hs->remoteMuxers.end())
      return fail("no common stream muxer");
    return hs;
  }
  // One side did not (a peer from before early muxer negotiation): agree on it the older way,
  // with multistream-select over the secured channel.
  auto muxer = dialer ? multistreamSelect(*hs->session, {std::string(kYamuxProtocolID)})
                      : multistreamHandle(*hs->session, {std::string(kYamuxProtocolID)});
  if (!muxer) return fail(muxer.error().wrap("stream muxer"));
  return hs;
}

void P2PHost::serveConnection(std::stop_token st, std::unique_ptr<TCPStream> tcp, bool dialer,
                              std::optional<PeerID> expect, std::shared_ptr<std::promise<Result<void>>> ready,
                              std::string inboundAddr) {
  if (!tcp) return;  // spawn refused during shutdown
  auto report = [&](Result<void> r) {
    if (ready) ready->set_value(std::move(r));
    ready.reset();
  };
  {
    std::lock_guard lk(mu_);
    pending_.push_back({tcp.get(), opts_.env->clock->monotonic()});
  }
  auto unpend = [&] {
    std::lock_guard lk(mu_);
    std::erase_if(pending_, [&](const Pending& p) { return p.tcp == tcp.get(); });
  };
  auto release = [&] {
    std::lock_guard lk(mu_);
    releaseSlot(inboundAddr);
  };
  if (st.stop_requested()) {
    unpend();
    release();
    report(fail("host closed"));
    return;
  }
  // Per read; sweep() holds the whole handshake to the same time.
  tcp->setReadTimeout(opts_.handshakeTimeout);
  tcp->setWriteTimeout(opts_.writeTimeout);
  tcp->setQueueLimit(opts_.maxQueuedBytesPerConnection);
  auto hs = upgrade(*tcp, dialer, expect);
  unpend();
  if (!hs) {
    debugLog("[p2p] upgrade of {} failed: {}", tcp->remoteAddress(), hs.error().text);
    release();
    report(fail(hs.error()));
    return;
  }
  // From here on the sweeper decides what is idle; the reader waits for frames however long.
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
  yo.buffered = buffered_;
  yo.budgetKey = addressOnly(conn->remoteAddr);
  conn->mux = YamuxSession::create(
      *transport->secure, yo,
      [this, weak](std::shared_ptr<YamuxStream> s) {
        if (auto c = weak.lock()) onInboundStream(c, std::move(s));
      },
      transport);
  conn->mux->setActivityHandler([this, weak](uint32_t id) {
    if (auto c = weak.lock()) serviceInbound(c, id);
  });
  bool first;
  std::vector<PeerCallback> cbs;
  {
    std::lock_guard lk(mu_);
    if (stopSrc_.stop_requested() || conns_.count(conn->peer) >= opts_.maxConnectionsPerPeer) {
      releaseSlot(inboundAddr);
      report(fail(stopSrc_.stop_requested() ? "host closed" : "too many connections to the peer"));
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
  {
    std::lock_guard lk(conn->inMu);
    conn->inbound.clear();
  }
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
    releaseSlot(inboundAddr);
    cbs = peerCallbacks_;
  }
  if (last)
    for (auto& cb : cbs) cb(conn->peer, false);
  // conn (and its socket) goes when the last stream worker lets go of it.
}

void P2PHost::onInboundStream(const std::shared_ptr<Connection>& c, std::shared_ptr<YamuxStream> s) {
  size_t open = 0;
  {
    std::lock_guard lk(mu_);
    auto range = conns_.equal_range(c->peer);
    for (auto it = range.first; it != range.second; ++it) open += it->second->mux->inboundCount();
  }
  if (open > opts_.maxInboundStreamsPerPeer) {
    s->reset();
    return;
  }
  const uint32_t id = s->id();
  {
    std::lock_guard lk(c->inMu);
    Inbound in;
    in.stream = s;
    in.listener = MultistreamListener(protocols());
    in.deadline = opts_.env->clock->monotonic() + opts_.negotiationTimeout;
    in.charge = partial_->open(addressOnly(c->remoteAddr));
    c->inbound.emplace(id, std::move(in));
  }
  s->watch(true);
  serviceInbound(c, id);  // what came with the stream's first frame
}

void P2PHost::serviceInbound(const std::shared_ptr<Connection>& c, uint32_t id) {
  std::vector<Bytes> messages;
  MessageHandler onMessage;
  std::shared_ptr<YamuxStream> handoff;
  StreamHandler handler;
  {
    std::lock_guard lk(c->inMu);
    auto it = c->inbound.find(id);
    if (it == c->inbound.end()) return;
    Inbound& in = it->second;
    auto stream = in.stream;
    // done: the entry goes; reset: and the stream is reset (a peer that broke the rules).
    enum class End { No, Done, Reset } end = End::No;
    std::array<uint8_t, 4096> chunk;
    while (end == End::No) {
      // Take what arrived, up to what the phase may hold; the rest waits in the stream.
      const size_t cap = in.phase == Inbound::Phase::Negotiating ? kNegotiationBuffer
                         : in.phase == Inbound::Phase::Ping      ? kPingSize * 64
                                                                 : in.route.maxBytes + 10;
      bool gotAny = false, ended = false;
      in.stalled = false;
      while (in.buf.size() < cap) {
        auto n = stream->tryRead(std::span(chunk).first(std::min(chunk.size(), cap - in.buf.size())));
        if (!n) {
          ended = true;
          break;
        }
        if (*n == 0) break;
        // Without room in the budget what came goes back to the stream (whose own budget
        // bounds it), until the sweeper finds room again.
        if (!in.charge.resize(in.buf.size() + *n)) {
          stream->unread(std::span(chunk).first(*n));
          in.stalled = true;
          break;
        }
        in.buf.insert(in.buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        gotAny = true;
      }
      if (in.phase == Inbound::Phase::Negotiating) {
        for (;;) {
          auto line = takeMultistreamLine(in.buf);
          if (!line) {
            end = End::Reset;
            break;
          }
          if (!*line) break;
          in.buf.erase(in.buf.begin(), in.buf.begin() + static_cast<std::ptrdiff_t>((*line)->used));
          auto step = in.listener.onLine((*line)->text);
          if (!step || !stream->writeNow(step->reply)) {
            end = End::Reset;
            break;
          }
          if (!step->chosen) continue;
          const std::string& proto = *step->chosen;
          if (proto == kIdentifyProtocol) {
            auto msg = identifyMessage(*c);
            if (msg.size() <= kIdentifyMax) {
              Bytes framed;
              appendUvarint(framed, msg.size());
              framed.insert(framed.end(), msg.begin(), msg.end());
              (void)stream->writeNow(framed);
            }
            stream->closeWrite();
            end = End::Done;
          } else if (proto == kPingProtocol) {
            in.phase = Inbound::Phase::Ping;
          } else {
            std::lock_guard hl(mu_);
            if (auto r = messageRoutes_.find(proto); r != messageRoutes_.end()) {
              // A peer needs one such stream per protocol; each may hold a message in the making.
              size_t same = 0;
              for (const auto& [otherID, other] : c->inbound) same += other.phase == Inbound::Phase::Messages;
              if (same >= kMessageStreamsPerConnection) {
                end = End::Reset;
                break;
              }
              in.route = r->second;
              in.phase = Inbound::Phase::Messages;
            } else if (auto h = handlers_.find(proto); h != handlers_.end()) {
              handler = h->second;
              handoff = stream;
              end = End::Done;
            } else {
              end = End::Reset;  // chosen from a list that has changed since
            }
          }
          break;
        }
      }
      if (end == End::No && in.phase == Inbound::Phase::Ping) {
        size_t used = 0;
        while (in.buf.size() - used >= kPingSize) {
          if (!stream->writeNow(std::span(in.buf).subspan(used, kPingSize))) {
            end = End::Reset;  // a pinger that does not read its answers
            break;
          }
          used += kPingSize;
        }
        in.buf.erase(in.buf.begin(), in.buf.begin() + static_cast<std::ptrdiff_t>(used));
      }
      if (end == End::No && in.phase == Inbound::Phase::Messages) {
        size_t used = 0;
        for (;;) {
          auto len = readUvarint(std::span(in.buf).subspan(used));
          if (!len) {
            if (in.buf.size() - used >= 10) end = End::Reset;
            break;
          }
          if (len->value > in.route.maxBytes) {
            debugLog("[p2p] resetting a stream of {}: message of {} bytes exceeds the limit of {}", c->peer.text(),
                     len->value, in.route.maxBytes);
            end = End::Reset;
            break;
          }
          const size_t total = len->length + static_cast<size_t>(len->value);
          if (in.buf.size() - used < total) break;
          auto body = in.buf.begin() + static_cast<std::ptrdiff_t>(used + len->length);
          messages.emplace_back(body, body + static_cast<std::ptrdiff_t>(len->value));
          used += total;
        }
        in.buf.erase(in.buf.begin(), in.buf.begin() + static_cast<std::ptrdiff_t>(used));
        // The message timer runs from a message's first byte: what is left after a whole one
        // began just now.
        if (in.buf.empty())
          in.messageSince = {};
        else if (used > 0 || in.messageSince == MonoTime{})
          in.messageSince = opts_.env->clock->monotonic();
        if (in.buf.empty() && in.buf.capacity() > chunk.size()) Bytes().swap(in.buf);
        (void)in.charge.resize(in.buf.size());
        onMessage = in.route.handler;
      }
      if (end == End::No && ended) {
        // The remote finished (or the stream failed): answer with our FIN; a half-read
        // message or negotiation goes with it.
        stream->closeWrite();
        end = End::Done;
      }
      if (!gotAny) break;
    }
    if (end != End::No) {
      if (handoff) handoff->unread(in.buf);
      stream->watch(false);
      if (end == End::Reset) stream->reset();
      c->inbound.erase(it);
    }
  }
  for (auto& m : messages) onMessage(c->peer, std::move(m));
  if (handoff && !startStreamThread(c, handoff, std::move(handler))) handoff->reset();
}

bool P2PHost::startStreamThread(const std::shared_ptr<Connection>& c, std::shared_ptr<YamuxStream> s, StreamHandler h) {
  // Adds first and looks at the old value, so two callers cannot both take the last place: old
  // values 0 to 3 pass, 4 is refused and undone.
  if (c->streamThreads.fetch_add(1) >= kStreamThreadsPerConnection) {
    --c->streamThreads;
    return false;
  }
  ++streamThreadCount_;
  auto started = spawn(streamThreads_, [this, c, s, h = std::move(h)](std::stop_token st) mutable {
    h(std::move(s), c->peer, st);
    --c->streamThreads;
    --streamThreadCount_;
  });
  if (!started) {
    --c->streamThreads;
    --streamThreadCount_;
  }
  return started.has_value();
}

void P2PHost::sweep() {
  std::lock_guard sweeping(sweepMu_);
  const MonoTime now = opts_.env->clock->monotonic();
  std::vector<std::shared_ptr<Connection>> cs;
  {
    std::lock_guard lk(mu_);
    for (auto& p : pending_)
      if (now - p.started >= opts_.handshakeTimeout) p.tcp->shutdown();
    for (const auto& [peer, c] : conns_) cs.push_back(c);
  }
  // Streams left unread for want of budget, served again once the cuts below made room; and
  // the largest message in the making, cut while the budget is short.
  std::vector<std::pair<std::shared_ptr<Connection>, uint32_t>> stalled;
  struct Largest {
    std::shared_ptr<Connection> c;
    uint32_t id = 0;
    size_t bytes = 0;
  };
  std::vector<Largest> largest;  // one per connection
  for (const auto& c : cs) {
    std::vector<std::shared_ptr<YamuxStream>> late;
    {
      // A reader busy with this connection is serving it; its deadlines can wait a round.
      std::unique_lock lk(c->inMu, std::try_to_lock);
      if (lk.owns_lock()) {
        Largest mine{c};
        for (auto it = c->inbound.begin(); it != c->inbound.end();) {
          const Inbound& in = it->second;
          const bool lateNegotiation = in.phase == Inbound::Phase::Negotiating && now >= in.deadline;
          const bool lateMessage = in.phase == Inbound::Phase::Messages && in.messageSince != MonoTime{} &&
                                   now - in.messageSince >= opts_.messageTimeout;
          if (lateNegotiation || lateMessage) {
            if (lateMessage)
              debugLog("[p2p] resetting a stream of {}: a message begun {} ago is still not whole", c->peer.text(),
                       formatDuration(now - in.messageSince));
            late.push_back(in.stream);
            it = c->inbound.erase(it);
            continue;
          }
          if (in.stalled) stalled.emplace_back(c, it->first);
          if (in.buf.size() > mine.bytes) mine = Largest{c, it->first, in.buf.size()};
          ++it;
        }
        if (mine.bytes > 0) largest.push_back(std::move(mine));
        for (auto it = c->outbound.begin(); it != c->outbound.end();) {
          if (now < it->second.second) {
            ++it;
            continue;
          }
          if (auto s = it->second.first.lock()) late.push_back(std::move(s));
          it = c->outbound.erase(it);
        }
      }
    }
    for (auto& s : late) {
      s->watch(false);
      s->reset();
    }
    // What waits for the remote goes on as it makes room; a remote that took none of it for the
    // write deadline is gone for all we can tell.
    c->tcp->sendQueued();
    const auto backlog = c->tcp->backlog();
    if (backlog.queued == 0 || backlog.sent != c->sentMark || c->sendingSince == MonoTime{}) {
      c->sentMark = backlog.sent;
      c->sendingSince = now;
    } else if (opts_.writeTimeout.count() > 0 && now - c->sendingSince >= opts_.writeTimeout) {
      debugLog("[p2p] dropping {}: it took none of {} bytes in {}", c->peer.text(), backlog.queued,
               formatDuration(now - c->sendingSince));
      c->tcp->shutdown();
      c->mux->close();
      continue;
    }
    if (c->mux->streamCount() > 0) {
      c->idleSince = {};
    } else if (c->idleSince == MonoTime{}) {
      c->idleSince = now;
    } else if (now - c->idleSince >= opts_.idleTimeout) {
      debugLog("[p2p] closing the idle connection to {}", c->peer.text());
      c->tcp->shutdown();  // first: the sweeper never waits on a peer for its GoAway
      c->mux->close();
    }
  }
  // Readers are held back once messages in the making fill most of their budget: the largest
  // go first until there is room again, so that one who holds much cannot starve those who
  // hold little.
  std::sort(largest.begin(), largest.end(), [](const Largest& a, const Largest& b) { return a.bytes > b.bytes; });
  const size_t roomy = partial_->total() / 4 * 3;
  for (auto& l : largest) {
    if (partial_->held() <= roomy) break;
    std::shared_ptr<YamuxStream> cut;
    {
      std::unique_lock lk(l.c->inMu, std::try_to_lock);
      if (!lk.owns_lock()) continue;
      auto it = l.c->inbound.find(l.id);
      if (it == l.c->inbound.end()) continue;
      cut = it->second.stream;
      l.c->inbound.erase(it);
    }
    if (size_t n = cutLog_.note())
      logf("[p2p] messages in the making hold {} of {} bytes: reset the largest, {} bytes from {} ({} reset since the "
           "last report)",
           partial_->held() + l.bytes, partial_->total(), l.bytes, l.c->peer.text(), n);
    cut->watch(false);
    cut->reset();
  }
  for (auto& [c, id] : stalled) serviceInbound(c, id);
}

Bytes P2PHost::identifyMessage(const Connection& c) const {
  PbWriter w;
  w.bytesField(1, identity_.publicKeyProto());
  for (const auto& a : listenAddrs()) {
    auto ma = parseTCPMultiaddr(a);
    if (ma) w.bytesField(2, encodeTCPMultiaddr(*ma));
  }
  for (const auto& p : protocols()) w.bytesField(3, p);
  auto colon = c.remoteAddr.rfind(':');
  if (colon != std::string::npos) {
    auto port = parseDecimalInt(std::string_view(c.remoteAddr).substr(colon + 1));
    if (port) w.bytesField(4, encodeTCPMultiaddr({c.remoteAddr.substr(0, colon), static_cast<uint16_t>(*port), {}}));
  }
  w.bytesField(5, std::string_view("ipfs/0.1.0"));
  w.bytesField(6, opts_.agentVersion);
  return w.take();
}

Result<P2PHost::OpenedStream> P2PHost::newStream(const PeerID& peer, const std::vector<std::string>& protocols) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(mu_);
    auto range = conns_.equal_range(peer);
    for (auto it = range.first; it != range.second && !c; ++it)
      if (!it->second->mux->closed()) c = it->second;
    if (!c) return fail("not connected to " + peer.text());
  }
  auto s = c->mux->openStream();
  if (!s) return fail(s.error());
  const uint32_t sid = (*s)->id();
  {
    // A remote that never answers would hold the caller for ever: sweep() resets the stream.
    std::lock_guard lk(c->inMu);
    c->outbound[sid] = {*s, opts_.env->clock->monotonic() + opts_.negotiationTimeout};
  }
  auto proto = multistreamSelect(**s, protocols);
  {
    std::lock_guard lk(c->inMu);
    c->outbound.erase(sid);
  }
  if (!proto) {
    (*s)->reset();
    return fail(proto.error());
  }
  return OpenedStream{*s, *proto};
}

}  // namespace velorand::p2p
