// libp2p's mDNS peer discovery, which is not DNS-SD: a node multicasts a PTR query for one
// name ("<tag>.local") and every node of the service answers with a PTR record pointing at
// "<random peer name>.<query name>" and one TXT record per address, "dnsaddr=<multiaddr>/p2p/<id>",
// in the answer section. The additional section carries an SRV record for the instance and A
// records for its host ("<random peer name>.local"): implementations that resolve the instance
// the DNS-SD way drop answers without them. This is a small querier and
// responder on a multicast UDP socket that shares port 5353 with any other mDNS stack on the
// machine, plus the bounded packet codec it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/threads.h"
#include "p2p/peer_id.h"
#include "p2p/wire.h"

namespace velorand::p2p {

inline constexpr uint16_t kDNSTypeA = 1;
inline constexpr uint16_t kDNSTypePtr = 12;
inline constexpr uint16_t kDNSTypeSrv = 33;
inline constexpr uint16_t kDNSTypeTxt = 16;
inline constexpr uint16_t kDNSTypeAny = 255;

struct MDNSQuestion {
  std::string name;  // without the trailing dot
  uint16_t type = 0;
};

struct MDNSRecord {
  std::string name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::string ptr;               // PTR: the target name
  std::vector<std::string> txt;  // TXT: the character strings
  std::string target;            // SRV: the host
  uint16_t port = 0;             // SRV
  std::string ipv4;              // A: dotted
};

struct MDNSMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<MDNSQuestion> questions;
  std::vector<MDNSRecord> answers;
  std::vector<MDNSRecord> additionals;  // authority records are skipped
  bool isResponse() const { return (flags & 0x8000) != 0; }
};

// Parses a DNS message. Compression pointers may only point backwards, names stay within 255
// bytes, and every length is checked against the packet.
Result<MDNSMessage> parseMDNSMessage(std::span<const uint8_t> packet);

// A one-question PTR query (id 0, flags 0).
Result<Bytes> encodeMDNSQuery(std::string_view name);
// The answer to a query for queryName: a PTR to "<peerName>.<queryName>" and one TXT per
// "dnsaddr=..." text (texts longer than 255 bytes are left out, as is anything past maxBytes);
// in the additional section an SRV record (the port of the first TCP address) and an A record
// per distinct IPv4 address of those texts.
Result<Bytes> encodeMDNSResponse(std::string_view queryName, std::string_view peerName,
                                 const std::vector<std::string>& dnsaddrs, size_t maxBytes = 1400);

struct MDNSFoundPeer {
  PeerID id;
  std::vector<std::string> addrs;  // "/ip4/.../tcp/.../p2p/<id>"
};
// The peer a response describes: the last PTR answer must be named queryName and must not
// point at our own peer name; the TXT strings starting "dnsaddr=" (answers and additionals)
// give the addresses and the first of them the peer id. At most 16 addresses are kept.
std::optional<MDNSFoundPeer> mdnsPeerFromResponse(const MDNSMessage& m, std::string_view queryName,
                                                  std::string_view ownPeerName);

// 63 random characters of [a-z0-9], as libp2p uses for the instance name.
std::string randomMDNSPeerName();

struct MDNSDiscoveryOptions {
  std::string serviceTag;  // the query name is this with ".local" added (unless already there)
  std::chrono::milliseconds interval{10000};
  uint16_t port = 5353;
  std::string group = "224.0.0.251";
  std::chrono::milliseconds minResponseGap{100};  // answers to a query flood are spaced at least this much
  const Env* env = &Env::system();  // its interfaces are the ones joined; its clock paces queries and answers
};

class MDNSPeerDiscovery {
 public:
  // Our own addresses, "/ip4/<ip>/tcp/<port>/p2p/<id>", read at each answer.
  using AddrsFn = std::function<std::vector<std::string>()>;
  // Called on the discovery thread for every response that names another peer.
  using FoundFn = std::function<void(const MDNSFoundPeer&)>;

  // Binds the port, joins the group on every multicast-capable IPv4 interface that is up (the
  // loopback interface when there is no other), sends the first query and starts the thread.
  // New interfaces are joined at each query interval.
  static Result<std::unique_ptr<MDNSPeerDiscovery>> start(std::stop_token stop, MDNSDiscoveryOptions opts,
                                                          PeerID self, AddrsFn addrs, FoundFn found);
  ~MDNSPeerDiscovery();  // stops and joins the thread
  MDNSPeerDiscovery(const MDNSPeerDiscovery&) = delete;
  MDNSPeerDiscovery& operator=(const MDNSPeerDiscovery&) = delete;

  const std::string& queryName() const { return queryName_; }
  const std::string& peerName() const { return peerName_; }

 private:
  MDNSPeerDiscovery(MDNSDiscoveryOptions opts, PeerID self, AddrsFn addrs, FoundFn found, Fd sock, Fd wake);
  Result<void> joinInterfaces();
  void sendToGroup(std::span<const uint8_t> packet);
  void handlePacket(std::span<const uint8_t> packet, uint32_t sourceIP);
  void run(std::stop_token st);

  MDNSDiscoveryOptions opts_;
  PeerID self_;
  AddrsFn addrs_;
  FoundFn found_;
  Fd sock_;
  Fd wake_;  // an eventfd written when the stop signal comes
  std::string queryName_;
  std::string peerName_;
  uint32_t group_ = 0;  // network byte order
  std::set<unsigned> joined_;  // interface indexes
  std::vector<unsigned> sendIfs_;
  MonoTime lastResponse_{};
  std::stop_source stopSrc_;
  std::optional<std::stop_callback<std::function<void()>>> parentStop_;
  Thread thread_;
};

}  // namespace velorand::p2p
