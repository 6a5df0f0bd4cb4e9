// A minimal libp2p host: listens on TCP, dials peers, upgrades every connection with
// multistream-select, Noise and yamux, and hands each inbound stream to the handler of the
// protocol it negotiated. identify (/ipfs/id/1.0.0) and ping (/ipfs/ping/1.0.0) are answered
// by the host itself. The identity is a fresh Ed25519 key at every start.
//
// Peer ids cost nothing, so everything a remote can make the host hold is bounded: connections
// in total, per address and per peer; inbound streams per peer; the time a handshake or a
// stream's protocol negotiation may take, and a message once begun; connections that carry no
// stream. Bytes are bounded too, per remote address and over all connections: what streams
// received and nobody read yet, and what the reader holds of messages in the making (when
// either fills its budget, the largest holder is cut). A connection has
// one thread, its reader. Inbound streams are negotiated, and ping, identify and
// message-framed protocols served, on that reader without waiting; only protocols registered
// with a blocking StreamHandler get a thread of their own, from a capped group. Neither the
// reader nor the sweeper nor stopping ever waits for a remote to read: their answers and
// resets wait in the connection's bounded queue, and a remote past that queue's limit, or one
// that takes nothing of it for writeTimeout, is dropped.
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

#include "base/byte_budget.h"
#include "base/env.h"
#include "base/error.h"
#include "base/rare_log.h"
#include "base/threads.h"
#include "base/time.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "p2p/peer_id.h"
#include "p2p/tcp_transport.h"
#include "p2p/yamux.h"

namespace velorand::p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";

struct P2PHostOptions {
  std::string listenIP = "0.0.0.0";
  uint16_t port = 0;  // 0 picks a free port
  size_t maxConnections = 64;  // handshakes included; inbound ones leave kDialReserve of them for our dials
  size_t maxConnectionsPerAddress = 16;  // inbound, handshakes included
  size_t maxConnectionsPerPeer = 4;
  size_t maxStreamsPerConnection = 64;
  size_t maxInboundStreamsPerPeer = 64;
  size_t maxStreamThreads = 64;  // inbound streams served by blocking StreamHandlers, all peers together
  std::chrono::milliseconds handshakeTimeout{10000};  // connect to secured and muxed, whatever the pace
  std::chrono::milliseconds negotiationTimeout{10000};  // an inbound stream's protocol negotiation
  std::chrono::milliseconds messageTimeout{10000};  // from a message's first byte to its last
  std::chrono::milliseconds idleTimeout{60000};  // a connection without any stream is closed after this
  std::chrono::milliseconds sweepInterval{1000};  // 0: no sweeper thread (tests call sweep())
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds writeTimeout{30000};
  // Bytes of messages and negotiations in the making that readers hold, and bytes streams
  // received that nobody read yet: all connections together, and those of one remote address.
  size_t maxPartialBytes = 4 << 20;
  size_t maxPartialBytesPerAddress = 1 << 20;
  size_t maxBufferedBytes = 4 << 20;
  size_t maxBufferedBytesPerAddress = 1 << 20;
  // Answers and control frames waiting for a remote to read them, per connection: past it the
  // connection is dropped.
  size_t maxQueuedBytesPerConnection = kTCPQueueLimit;
  std::string agentVersion = "velorand";
  const Env* env = &Env::system();  // its clock runs every deadline; its interfaces give our addresses
  // Leave the stream muxer out of the Noise handshake, as peers from before early muxer
  // negotiation do: yamux is then agreed with multistream-select over the secured channel.
  bool offerMuxerInHandshake = true;
};

inline constexpr size_t kDialReserve = 8;

class P2PHost {
 public:
  // Runs on a thread of its own per stream; return when the stream fails or the token stops.
  using StreamHandler = std::function<void(std::shared_ptr<YamuxStream>, const PeerID& remote, std::stop_token)>;
  // Called on the connection's reader thread with each uvarint-length-prefixed message of an
  // inbound stream; must not block. A longer message than allowed resets the stream.
  using MessageHandler = std::function<void(const PeerID& remote, Bytes message)>;
  // Called (on the connection's thread) when the first connection to a peer is up and when
  // the last one is gone.
  using PeerCallback = std::function<void(const PeerID& peer, bool connected)>;

  // Listens at once; the accept thread runs until stop fires or the host is destroyed.
  static Result<std::unique_ptr<P2PHost>> start(std::stop_token stop, P2PHostOptions opts);
  ~P2PHost();
  P2PHost(const P2PHost&) = delete;
  P2PHost& operator=(const P2PHost&) = delete;

  const PeerID& id() const { return identity_.peerID(); }
  const Ed25519Identity& identity() const { return identity_; }
  uint16_t port() const { return port_; }
  // "/ip4/<addr>/tcp/<port>" for every IPv4 address we listen on (loopback included).
  std::vector<std::string> listenAddrs() const;

  // Register handlers and callbacks before peers connect.
  void setStreamHandler(std::string protocol, StreamHandler h);
  void setMessageHandler(std::string protocol, size_t maxMessageBytes, MessageHandler h);
  void addPeerCallback(PeerCallback cb);

  // Dials the first address that answers, unless already connected. Blocks for the handshake.
  Result<void> connect(const PeerID& peer, const std::vector<std::string>& multiaddrs);
  // Opens a stream on an existing connection and negotiates one of protocols.
  struct OpenedStream {
    std::shared_ptr<YamuxStream> stream;
    std::string protocol;
  };
  Result<OpenedStream> newStream(const PeerID& peer, const std::vector<std::string>& protocols);
  std::vector<PeerID> connectedPeers() const;
  // Drops every connection to peer (a misbehaving one).
  void disconnect(const PeerID& peer);
  // Runs fn on a host thread that ends with the host; false when the host is stopping or no
  // thread could start.
  bool runTask(std::function<void(std::stop_token)> fn) { return spawn(tasks_, std::move(fn)).has_value(); }
  // Stops every thread and closes every socket; the destructor does it too.
  void close();

  // The deadline checks the sweeper thread runs every sweepInterval: late handshakes and
  // stream negotiations are cut off, connections idle for idleTimeout are closed, and so are
  // those whose remote took none of what waits for it for writeTimeout.
  void sweep();
  struct Counts {
    size_t connections = 0;  // handshakes included
    size_t negotiating = 0;  // inbound streams still agreeing on a protocol
    size_t streamThreads = 0;
    size_t partialBytes = 0;   // held by readers for messages and negotiations in the making
    size_t bufferedBytes = 0;  // received for streams and not read yet
    size_t queuedBytes = 0;    // written and waiting for the remote to make room
  };
  Counts counts() const;

 private:
  struct SecureTransport {
    std::unique_ptr<TCPStream> tcp;
    std::unique_ptr<ByteStream> secure;  // stands on tcp
  };
  struct MessageRoute {
    size_t maxBytes = 0;
    MessageHandler handler;
  };
  // An inbound stream served on the reader thread.
  struct Inbound {
    enum class Phase { Negotiating, Ping, Messages };
    std::shared_ptr<YamuxStream> stream;
    Phase phase = Phase::Negotiating;
    MultistreamListener listener{{}};
    MessageRoute route;
    Bytes buf;  // read, not yet used
    ByteBudget::Charge charge;  // buf's bytes, against the host's partial budget
    MonoTime deadline;
    MonoTime messageSince{};  // when the message in buf began (messages phase, buf not empty)
    bool stalled = false;     // left unread for want of budget: the sweeper serves it again
  };
  struct Connection {
    std::shared_ptr<SecureTransport> transport;
    TCPStream* tcp = nullptr;
    std::shared_ptr<YamuxSession> mux;  // keeps transport alive
    PeerID peer;
    std::string remoteAddr;
    std::mutex inMu;
    std::map<uint32_t, Inbound> inbound;
    // Streams we opened that are still negotiating (newStream), by their deadline.
    std::map<uint32_t, std::pair<std::weak_ptr<YamuxStream>, MonoTime>> outbound;
    std::atomic<size_t> streamThreads{0};
    MonoTime idleSince;  // sweep() only
    // sweep() only: what the socket had taken when it was last seen taking something, or with
    // nothing queued, and when that was.
    uint64_t sentMark = 0;
    MonoTime sendingSince;
  };
  struct Pending {
    TCPStream* tcp;
    MonoTime started;
  };

  P2PHost(std::stop_token stop, P2PHostOptions opts, Ed25519Identity id, Fd listener);
  void acceptLoop(std::stop_token st);
  // Upgrades and then serves one raw connection until it ends.
  void serveConnection(std::stop_token st, std::unique_ptr<TCPStream> tcp, bool dialer, std::optional<PeerID> expect,
                       std::shared_ptr<std::promise<Result<void>>> ready, std::string inboundAddr);
  Result<NoiseHandshakeResult> upgrade(TCPStream& tcp, bool dialer, const std::optional<PeerID>& expect);
  void onInboundStream(const std::shared_ptr<Connection>& c, std::shared_ptr<YamuxStream> s);
  void serviceInbound(const std::shared_ptr<Connection>& c, uint32_t id);
  // Hands a negotiated stream to its blocking handler; false when no thread is free for it.
  bool startStreamThread(const std::shared_ptr<Connection>& c, std::shared_ptr<YamuxStream> s, StreamHandler h);
  Bytes identifyMessage(const Connection& c) const;
  void releaseSlot(const std::string& inboundAddr);  // lock held
  // Fails when the host is stopping, at the thread cap, or when no thread could start.
  Result<> spawn(ThreadGroup& group, std::function<void(std::stop_token)> fn);
  void wake();  // shuts every socket so blocked threads return
  std::vector<std::string> protocols() const;

  P2PHostOptions opts_;
  Ed25519Identity identity_;
  Fd listener_;
  uint16_t port_ = 0;
  std::stop_source stopSrc_;

  mutable std::mutex mu_;
  std::map<std::string, StreamHandler> handlers_;
  std::map<std::string, MessageRoute> messageRoutes_;
  std::vector<PeerCallback> peerCallbacks_;
  std::multimap<PeerID, std::shared_ptr<Connection>> conns_;
  std::vector<Pending> pending_;  // connections still in their handshake
  size_t connectionCount_ = 0;
  std::map<std::string, size_t> perAddress_;  // inbound connections by remote address
  std::atomic<size_t> streamThreadCount_{0};
  std::shared_ptr<ByteBudget> partial_;
  std::shared_ptr<YamuxBudget> buffered_;
  RareLog cutLog_;
  std::mutex sweepMu_;
  ThreadGroup connThreads_;
  ThreadGroup streamThreads_;
  ThreadGroup tasks_;
  Thread acceptThread_;
  Thread sweepThread_;
  // Last, so that they go first: they touch everything above.
  std::optional<std::stop_callback<std::function<void()>>> ownStop_;
  std::optional<std::stop_callback<std::function<void()>>> parentStop_;
};

}  // namespace velorand::p2p
