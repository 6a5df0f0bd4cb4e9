// The peer-to-peer CoT gossip bridge: joins the network's publish/subscribe topic on a libp2p
// host, opens every sealed CoT envelope that other nodes publish there and hands the CoT XML to
// the local ATAK client over UDP. It publishes nothing itself. Its few lines go to standard
// output, not through the logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/threads.h"
#include "crypto/gcm_envelope.h"
#include "crypto/network_key.h"
#include "p2p/gossipsub.h"
#include "p2p/mdns_discovery.h"
#include "p2p/p2p_host.h"

namespace velorand {

namespace p2p {
class NATPortMapping;
}

inline constexpr std::string_view kCotMDNSServiceTag = "velorand-cot-mdns";
inline constexpr std::string_view kCotNotCotError = "cot: wrong-network key (not CoT)";

// Where delivered events go.
class CotSink {
 public:
  virtual ~CotSink() = default;
  virtual Result<void> send(std::string_view cotXML) = 0;
};

// A UDP socket connected to the ATAK client; one datagram per event.
class UDPCotSink : public CotSink {
 public:
  explicit UDPCotSink(Fd conn) : conn_(std::move(conn)) {}
  Result<void> send(std::string_view cotXML) override;
  void close() { conn_.reset(); }

 private:
  Fd conn_;
};

// Resolves "host:port" and connects a UDP socket to it.
Result<std::unique_ptr<UDPCotSink>> openUDPCotSink(std::string_view address);

// The message carried on the topic.
struct CotEnvelope {
  std::string origin;  // "o": the publisher's peer id
  GCMEnvelope enc;     // "e"
};
std::string toJSON(const CotEnvelope& e);

struct OpenedCot {
  std::string cot;
  std::string origin;
};
// Fails with "cot: malformed envelope JSON: ...", "cot: malformed envelope iv base64: ...",
// "cot: malformed envelope ct base64: ..." or, for anything that does not open to CoT under
// key, exactly kCotNotCotError with code notCot.
Result<OpenedCot> decodeCotEnvelope(std::span<const uint8_t> data, std::span<const uint8_t> key);

// "/velorand/cot/" + the network hash; an empty name counts as "default" and an empty password
// as defaultPassword.
std::string cotGossipTopicName(std::string_view name, std::string_view password, std::string_view defaultPassword);

// Writes one line (a line feed is added) to standard output; a seam for tests.
using CotBridgeOutput = std::function<void(std::string_view line)>;
CotBridgeOutput stdoutLines();

// What a bridge runs on (the host and router outlive it) and the network whose topic it joins;
// the texts are read only while it is created.
struct CotBridgeDeps {
  p2p::P2PHost& host;
  p2p::GossipSubRouter& router;
  std::string_view name;
  std::string_view password;
  std::shared_ptr<CotSink> sink;     // the local ATAK client; may be absent
  std::string_view defaultPassword;  // stands in for an empty password in the topic name
  CotBridgeOutput out = stdoutLines();
};

class CotBridge {
 public:
  ~CotBridge();  // stops and joins the receiver
  const std::string& topicName() const { return topic_->name(); }
  const std::string& selfID() const { return selfID_; }

 private:
  friend Result<std::unique_ptr<CotBridge>> createCotBridge(std::stop_token, CotBridgeDeps);
  CotBridge() = default;
  void listen(std::stop_token st);

  p2p::P2PHost* host_ = nullptr;
  std::shared_ptr<p2p::GossipTopic> topic_;
  std::shared_ptr<p2p::GossipSubscription> sub_;
  KeyBytes key_;
  std::string selfID_;
  std::shared_ptr<CotSink> sink_;
  std::stop_source ctx_;  // derived from the process's stop signal; ends the receiver
  std::optional<std::stop_callback<std::function<void()>>> parent_;
  CotBridgeOutput out_;
  Thread receiver_;
};

// Joins and subscribes to the network's topic, derives the key and starts the receiver thread.
Result<std::unique_ptr<CotBridge>> createCotBridge(std::stop_token stop, CotBridgeDeps deps);

// Everything startCotBridge builds, torn down in the safe order on destruction.
struct CotGossipNode {
  std::unique_ptr<p2p::P2PHost> host;
  std::unique_ptr<p2p::GossipSubRouter> router;
  std::unique_ptr<CotBridge> bridge;
  std::unique_ptr<p2p::MDNSPeerDiscovery> discovery;  // when it started
  // When there is a gateway to ask; shared so that this header needs only its name.
  std::shared_ptr<p2p::NATPortMapping> portMapping;
  CotGossipNode() = default;
  CotGossipNode(CotGossipNode&&) = default;
  CotGossipNode& operator=(CotGossipNode&&) = default;
  ~CotGossipNode();
};

// The mDNS discovery callback: asks the host to connect to every peer found (on a host thread,
// so that discovery never waits for a handshake); the result is ignored.
class CotMDNSNotifee {
 public:
  CotMDNSNotifee(p2p::P2PHost& host, std::stop_token stop) : host_(host), stop_(std::move(stop)) {}
  void handlePeerFound(const p2p::PeerID& id, const std::vector<std::string>& addrs);
  static constexpr size_t kMaxConcurrentDials = 8;

 private:
  p2p::P2PHost& host_;
  std::stop_token stop_;
  // Peers being dialled now, so that repeated answers do not stack up dials to one peer.
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<p2p::PeerID>> dialing_ = std::make_shared<std::set<p2p::PeerID>>();
};

struct CotBridgeStartOptions {
  std::string defaultNetworkPassword;  // stands in for an empty password in the topic name
  std::string listenIP = "0.0.0.0";
  bool mdns = true;
  std::chrono::milliseconds mdnsInterval{10000};  // between mDNS queries
  // The listen port mapped on the default gateway with NAT-PMP. Tests switch it off: it would
  // talk to the real gateway of the machine they run on.
  bool natPortMapping = true;
  CotBridgeOutput out = stdoutLines();
  // The largest GossipSub RPC taken from a peer.
  size_t maxRPCBytes = p2p::kGossipMaxRPCBytes;
  // What peers can make the host and the router hold (see P2PHostOptions, GossipSubOptions).
  size_t maxPartialBytes = p2p::P2PHostOptions{}.maxPartialBytes;
  size_t maxPartialBytesPerAddress = p2p::P2PHostOptions{}.maxPartialBytesPerAddress;
  size_t maxBufferedBytes = p2p::P2PHostOptions{}.maxBufferedBytes;
  size_t maxBufferedBytesPerAddress = p2p::P2PHostOptions{}.maxBufferedBytesPerAddress;
  size_t maxQueuedBytesPerConnection = p2p::P2PHostOptions{}.maxQueuedBytesPerConnection;
  size_t sendQueueTotalBytes = p2p::GossipSubOptions{}.sendQueueTotalBytes;
  size_t mcacheBytes = p2p::GossipSubOptions{}.mcacheBytes;
  const Env* env = &Env::system();  // handed to the host, peer discovery and the port mapping
};

// The gossip network a node joins and the ATAK client it serves; the texts are read only
// during the start.
struct CotBridgeStartDeps {
  int port = 0;  // listened on; 0: any free port
  std::string_view name;
  std::string_view password;
  std::string_view atakAddr;  // empty: no local ATAK client
};

// Builds the host on "/ip4/0.0.0.0/tcp/<port>", the router, the sink (none for an empty ATAK
// address) and the bridge, starts mDNS peer discovery and prints the "peering" line.
Result<CotGossipNode> startCotBridge(std::stop_token stop, const CotBridgeStartDeps& deps,
                                     const CotBridgeStartOptions& opts);

}  // namespace velorand
