// Test support: a libp2p remote that does the connection upgrade itself (multistream, Noise,
// yamux) and then whatever a test wants with the session, including what no honest peer does:
// opening streams it never negotiates, or no longer reading at all. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <memory>
#include <string>

#include "base/error.h"
#include "p2p/gossipsub_rpc.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "p2p/tcp_transport.h"
#include "p2p/yamux.h"

namespace velorand::p2p {

// A blocking connect from a chosen local address (an alias of the test's namespace).
inline Result<Fd> tcpDialFrom(const std::string& from, const std::string& ip, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) return fail("bad source address " + from);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind " + from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return fail("bad address " + ip);
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return fail("connect " + ip);
  return fd;
}

// A blocking connect to the loopback host whose receive buffer is small from the start: once
// the remote stops reading, a few KiB of what the host sends fill its window.
inline Result<Fd> tcpDialSmallWindow(uint16_t port, int receiveBuffer = 4096) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket");
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return fail("connect");
  return fd;
}

// A remote that speaks the upgrade itself and then does with its yamux session whatever a
// test wants, including what no honest peer does.
struct RawRemote {
  std::unique_ptr<TCPStream> tcp;
  std::unique_ptr<NoiseSession> secure;
  std::shared_ptr<YamuxSession> mux;
  std::future<Result<void>> reader;

  // Dials ip:port (binding to from, when given) and completes the upgrade as id.
  static Result<std::unique_ptr<RawRemote>> dial(uint16_t port, const PeerID& remote, const Ed25519Identity& id,
                                                 bool offerMuxer = true, const std::string& ip = "127.0.0.1",
                                                 const std::string& from = "", bool runReader = true,
                                                 YamuxSession::Acceptor onStream = {}) {
    auto fd = from.empty() ? tcpDial(ip, port, std::chrono::seconds(2)) : tcpDialFrom(from, ip, port);
    if (!fd) return fail(fd.error());
    return upgrade(std::move(*fd), remote, id, offerMuxer, runReader, std::move(onStream));
  }
  // The upgrade over a socket the test connected itself.
  static Result<std::unique_ptr<RawRemote>> upgrade(Fd fd, const PeerID& remote, const Ed25519Identity& id,
                                                    bool offerMuxer = true, bool runReader = true,
                                                    YamuxSession::Acceptor onStream = {}) {
    auto r = std::make_unique<RawRemote>();
    r->tcp = std::make_unique<TCPStream>(std::move(fd));
    r->tcp->setReadTimeout(std::chrono::seconds(5));
    if (auto p = multistreamSelect(*r->tcp, {std::string(kNoiseProtocolID)}); !p) return fail(p.error());
    std::vector<std::string> muxers;
    if (offerMuxer) muxers.emplace_back(kYamuxProtocolID);
    auto hs = runNoiseHandshake(*r->tcp, true, id, remote, muxers);
    if (!hs) return fail(hs.error());
    r->secure = std::move(hs->session);
    if (!offerMuxer || hs->remoteMuxers.empty())
      if (auto m = multistreamSelect(*r->secure, {std::string(kYamuxProtocolID)}); !m) return fail(m.error());
    r->tcp->setReadTimeout(std::chrono::milliseconds(0));
    r->mux = YamuxSession::create(*r->secure, {.client = true}, std::move(onStream));
    // Without a reader nothing is read from the socket any more: a remote that stopped reading.
    if (runReader) r->reader = std::async(std::launch::async, [m = r->mux] { return m->run(); });
    return r;
  }
  ~RawRemote() {
    if (tcp) tcp->shutdown();
    if (reader.valid()) reader.wait();
  }
  bool closedByHost(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return reader.wait_for(wait) == std::future_status::ready;
  }
  // For a remote dialled without its reader: pings the host until it takes no more of our
  // bytes, which it does once its answers have filled its socket to us and its reader is held
  // up by them, or once it dropped us. False when it was still taking them after maxBytes.
  bool pingUntilTheHostStalls(size_t maxBytes = size_t{256} << 20) {
    Bytes batch;
    for (uint32_t i = 0; i < 1024; ++i) {
      auto h = encodeYamuxHeader({YamuxType::Ping, KYamuxSyn, 0, i});
      batch.insert(batch.end(), h.begin(), h.end());
    }
    for (size_t sent = 0; sent < maxBytes; sent += batch.size())
      if (!secure->writeAll(batch)) return true;
    return false;
  }
  // The same with the ping protocol on a stream of raw frames (id 1001, clear of the ids mux
  // hands out) that grants the host all the window it may use: the host's reader is then held
  // up echoing on that stream.
  bool pingOnAStreamUntilTheHostStalls(size_t maxBytes = size_t{256} << 20) {
    constexpr uint32_t kID = 1001;
    auto frame = [](YamuxHeader h, std::span<const uint8_t> body = {}) {
      auto hdr = encodeYamuxHeader(h);
      Bytes out(hdr.begin(), hdr.end());
      out.insert(out.end(), body.begin(), body.end());
      return out;
    };
    Bytes hello = encodeMultistreamLine(kMultistreamHeader);
    auto proposal = encodeMultistreamLine("/ipfs/ping/1.0.0");
    hello.insert(hello.end(), proposal.begin(), proposal.end());
    Bytes open = frame({YamuxType::WindowUpdate, KYamuxSyn, kID, 0xffffffffu - kYamuxInitialWindow});
    auto first = frame({YamuxType::Data, 0, kID, static_cast<uint32_t>(hello.size())}, hello);
    open.insert(open.end(), first.begin(), first.end());
    if (!secure->writeAll(open)) return true;
    // Frames well inside the window the host has left while it keeps up.
    const Bytes pings(16 << 10, 0x70);
    const Bytes batch = frame({YamuxType::Data, 0, kID, static_cast<uint32_t>(pings.size())}, pings);
    for (size_t sent = 0; sent < maxBytes; sent += batch.size())
      if (!secure->writeAll(batch)) return true;
    return false;
  }
};

// A pubsub peer that stops reading: it accepts the other side's pubsub stream and then never
// reads from it, so whatever is sent there fills the stream's window and then waits; on its
// own stream it subscribes to a topic and asks to join that topic's mesh.
class StalledPubsubReader {
 public:
  ~StalledPubsubReader() {
    std::lock_guard lk(mu_);
    for (auto& s : taken_) s->reset();
    negotiators_.clear();
  }
  YamuxSession::Acceptor acceptor() {
    return [this](std::shared_ptr<YamuxStream> s) {
      std::lock_guard lk(mu_);
      taken_.push_back(s);
      negotiators_.emplace_back([s] { (void)multistreamHandle(*s, {"/meshsub/1.1.0"}); });
    };
  }
  // SUBSCRIBE and GRAFT for topic on a stream of our own.
  bool join(RawRemote& r, const std::string& topic) {
    auto s = r.mux->openStream();
    if (!s || !multistreamSelect(**s, {"/meshsub/1.1.0"})) return false;
    GossipRPC rpc;
    rpc.subscriptions.push_back({true, topic});
    rpc.control.graft.push_back(topic);
    own_ = *s;
    return writeLengthPrefixed(**s, encodeGossipRPC(rpc)).has_value();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<YamuxStream>> taken_;
  std::vector<std::jthread> negotiators_;
  std::shared_ptr<YamuxStream> own_;
};

}  // namespace velorand::p2p
