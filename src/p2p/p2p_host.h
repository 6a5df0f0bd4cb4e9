// A minimal libp2p host: listens on TCP, dials peers, upgrades every connection with
// multistream-select, Noise and yamux, and hands each inbound stream to the handler of the
// protocol it negotiated. identify (/ipfs/id/1.0.0) and ping (/ipfs/ping/1.0.0) are answered
// by the host itself. The identity is a fresh Ed25519 key at every start.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/threads.h"
#include "p2p/peer_id.h"
#include "p2p/tcp_transport.h"
#include "p2p/yamux.h"

namespace velorand::p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";

struct P2PHostOptions {
  std::string listenIp = "0.0.0.0";
  uint16_t port = 0;  // 0 picks a free port
  size_t maxConnections = 64;
  size_t maxStreamsPerConnection = 64;
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds writeTimeout{30000};
  std::string agentVersion = "velorand";
};

class P2PHost {
 public:
  // Runs on a thread of its own per stream; return when the stream fails or the token stops.
  using StreamHandler = std::function<void(std::shared_ptr<YamuxStream>, const PeerId& remote, std::stop_token)>;
  // Called (on the connection's thread) when the first connection to a peer is up and when
  // the last one is gone.
  using PeerCallback = std::function<void(const PeerId& peer, bool connected)>;

  // Listens at once; the accept thread runs until stop fires or the host is destroyed.
  static Result<std::unique_ptr<P2PHost>> start(std::stop_token stop, P2PHostOptions opts);
  ~P2PHost();
  P2PHost(const P2PHost&) = delete;
  P2PHost& operator=(const P2PHost&) = delete;

  const PeerId& id() const { return identity_.peerId(); }
  const Ed25519Identity& identity() const { return identity_; }
  uint16_t port() const { return port_; }
  // "/ip4/<addr>/tcp/<port>" for every IPv4 address we listen on (loopback included).
  std::vector<std::string> listenAddrs() const;

  // Register handlers and callbacks before peers connect.
  void setStreamHandler(std::string protocol, StreamHandler h);
  void addPeerCallback(PeerCallback cb);

  // Dials the first address that answers, unless already connected. Blocks for the handshake.
  Result<void> connect(const PeerId& peer, const std::vector<std::string>& multiaddrs);
  // Opens a stream on an existing connection and negotiates one of protocols.
  struct OpenedStream {
    std::shared_ptr<YamuxStream> stream;
    std::string protocol;
  };
  Result<OpenedStream> newStream(const PeerId& peer, const std::vector<std::string>& protocols);
  std::vector<PeerId> connectedPeers() const;
  // Drops every connection to peer (a misbehaving one).
  void disconnect(const PeerId& peer);
  // Runs fn on a host thread that ends with the host; false when the host is stopping or no
  // thread could start.
  bool runTask(std::function<void(std::stop_token)> fn) { return spawn(std::move(fn)).has_value(); }
  // Stops every thread and closes every socket; the destructor does it too.
  void close();

 private:
  struct SecureTransport {
    std::unique_ptr<TcpStream> tcp;
    std::unique_ptr<ByteStream> secure;  // stands on tcp
  };
  struct Connection {
    std::shared_ptr<SecureTransport> transport;
    TcpStream* tcp = nullptr;
    std::shared_ptr<YamuxSession> mux;  // keeps transport alive
    PeerId peer;
    std::string remoteAddr;
  };

  P2PHost(std::stop_token stop, P2PHostOptions opts, Ed25519Identity id, Fd listener);
  void acceptLoop(std::stop_token st);
  // Upgrades and then serves one raw connection until it ends.
  void serveConnection(std::stop_token st, std::unique_ptr<TcpStream> tcp, bool dialer, std::optional<PeerId> expect,
                       std::shared_ptr<std::promise<Result<void>>> ready);
  void onInboundStream(const std::shared_ptr<Connection>& c, std::shared_ptr<YamuxStream> s);
  // Fails when the host is stopping, at the thread cap, or when no thread could start.
  Result<> spawn(std::function<void(std::stop_token)> fn);
  void wake();  // shuts every socket so blocked threads return
  void handleIdentify(const std::shared_ptr<Connection>& c, std::shared_ptr<YamuxStream> s);
  std::vector<std::string> protocols() const;

  P2PHostOptions opts_;
  Ed25519Identity identity_;
  Fd listener_;
  uint16_t port_ = 0;
  std::stop_source stopSrc_;

  mutable std::mutex mu_;
  std::map<std::string, StreamHandler> handlers_;
  std::vector<PeerCallback> peerCallbacks_;
  std::multimap<PeerId, std::shared_ptr<Connection>> conns_;
  std::vector<TcpStream*> pendingTcp_;  // connections still in their handshake
  size_t connectionCount_ = 0;
  ThreadGroup workers_;
  Thread acceptThread_;
  // Last, so that they go first: they touch everything above.
  std::optional<std::stop_callback<std::function<void()>>> ownStop_;
  std::optional<std::stop_callback<std::function<void()>>> parentStop_;
};

}  // namespace velorand::p2p
