// A GossipSub router (/meshsub/1.1.0, also spoken as 1.0.0) on a P2PHost: joins topics,
// delivers received messages with the peer they came from, verifies StrictSign signatures,
// drops duplicates by message id, forwards to its mesh, and keeps the mesh with heartbeats
// (GRAFT/PRUNE, IHAVE/IWANT gossip) using the protocol's default parameters.
//
// Inbound RPCs are handled on the host's connection readers and never wait for a peer. What
// goes out is queued per peer, bounded, and written by that peer's own writer task while there
// is something to write: one peer that stops reading delays nobody else, and when its queue is
// full its oldest gossip and control go first. The queues of all peers together are bounded
// too: past that the longest queue loses first. Of a peer's subscriptions only the topics this
// router has joined are kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/threads.h"
#include "p2p/gossipsub_rpc.h"
#include "p2p/p2p_host.h"

namespace velorand::p2p {

struct GossipSubOptions {
  size_t d = 6, dlo = 4, dhi = 12, dlazy = 6;
  std::chrono::milliseconds heartbeat{1000};
  size_t mcacheLength = 5, mcacheGossip = 3;
  std::chrono::seconds seenTTL{120};
  // Messages whose ids are remembered (under both id forms) at most: a flood of valid messages
  // then costs a bounded table, at worst a late duplicate delivered again.
  size_t maxSeenMessages = 8192;
  std::chrono::seconds pruneBackoff{60};
  size_t maxRPCBytes = kGossipMaxRPCBytes;
  // Messages kept for IWANT answers (the last mcacheLength heartbeats) at most this many bytes
  // in all: past it the oldest go first, so a flood of large valid messages costs a bounded cache.
  size_t mcacheBytes = 2 << 20;
  size_t subscriptionQueue = 256;
  size_t subscriptionQueueBytes = 1 << 20;  // per subscription; past it the oldest is dropped
  size_t sendQueueRpcs = 128;  // per peer
  size_t sendQueueBytes = 256 << 10;  // per peer
  size_t sendQueueTotalBytes = 4 << 20;  // all peers together
  std::chrono::seconds reopenDelay{5};  // after our stream to a peer failed
  size_t maxBackoffsPerPeer = 64;
  size_t maxBackoffs = 4096;
  // Its clock ages the seen ids, backoffs and reopen delays; the heartbeat waits real time.
  const Env* env = &Env::system();
};

struct GossipMessage {
  Bytes data;
  std::string topic;
  PeerID author;        // from
  PeerID receivedFrom;  // the peer that handed it to us
};

class GossipSubRouter;

// Messages of one topic, in arrival order. A bounded queue: when the reader falls behind, the
// oldest messages are dropped.
class GossipSubscription {
 public:
  // Blocks until a message arrives; fails when the stop token fires or the subscription ends.
  Result<GossipMessage> next(std::stop_token st);
  void cancel();

 private:
  friend class GossipSubRouter;
  GossipSubscription(size_t cap, size_t capBytes) : cap_(cap), capBytes_(capBytes) {}
  void push(GossipMessage m);
  size_t cap_;
  size_t capBytes_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<GossipMessage> q_;
  size_t bytes_ = 0;  // the data of what q_ holds
  bool cancelled_ = false;
};

class GossipTopic {
 public:
  const std::string& name() const { return name_; }
  Result<std::shared_ptr<GossipSubscription>> subscribe();
  // Signs and sends data to every known subscriber of the topic.
  Result<void> publish(std::span<const uint8_t> data);

 private:
  friend class GossipSubRouter;
  GossipTopic(GossipSubRouter& r, std::string name) : router_(r), name_(std::move(name)) {}
  GossipSubRouter& router_;
  std::string name_;
};

class GossipSubRouter {
 public:
  // Registers the /meshsub handlers on host and starts the heartbeat thread, which ends with
  // stop or when the router is destroyed. Close the host (close()) before destroying the router: the
  // host's threads call into it.
  static Result<std::unique_ptr<GossipSubRouter>> create(std::stop_token stop, P2PHost& host,
                                                         GossipSubOptions opts = {});
  ~GossipSubRouter();

  Result<std::shared_ptr<GossipTopic>> join(const std::string& topic);
  // For tests and diagnostics.
  std::vector<PeerID> meshPeers(const std::string& topic) const;
  std::vector<PeerID> topicPeers(const std::string& topic) const;
  struct Stats {
    size_t backoffs = 0;
    size_t outboundStreams = 0;  // peers our own pubsub stream is open to: those a publish reaches
    size_t queuedRpcs = 0;  // all peers
    size_t queuedBytes = 0;  // all peers
    uint64_t droppedRpcs = 0;  // from full send queues, since start
    size_t seenIds = 0;  // message ids remembered, both forms counted
    size_t cachedMessages = 0;
    size_t cachedBytes = 0;  // as charged against mcacheBytes
  };
  Stats stats() const;

 private:
  friend class GossipTopic;
  struct Queued {
    Bytes body;
    bool carriesMessages = false;
  };
  struct Peer {
    PeerID id;
    std::shared_ptr<YamuxStream> out;
    std::set<std::string> topics;
    bool connected = true;
    bool opening = false;
    bool speaksPubsub = true;  // false once it refused both protocol versions
    MonoTime reopenAt{};
    std::deque<Queued> queue;
    size_t queuedBytes = 0;
    bool writing = false;  // a writer task owns the queue's front
  };
  struct CachedMessage {
    RPCMessage msg;
    std::string topic;
    Bytes altID;  // the id in the other form
    size_t charge = 0;  // what it counts against mcacheBytes
  };
  using Outbox = std::vector<std::pair<std::shared_ptr<Peer>, GossipRPC>>;

  GossipSubRouter(P2PHost& host, GossipSubOptions opts) : host_(host), opts_(opts) {}
  void onPeer(const PeerID& id, bool connected);
  void startOpening(std::vector<std::shared_ptr<Peer>> peers);
  void openOutbound(std::shared_ptr<Peer> p);
  void handleMessage(const PeerID& from, Bytes body);
  void handleRPC(const PeerID& from, GossipRPC rpc);
  void heartbeat();
  // Queues each RPC for its peer and starts the writers that are not running; never waits.
  void send(Outbox& out);
  void writeQueue(std::shared_ptr<Peer> p);
  void remember(const RPCMessage& m, Bytes id, Bytes altID);  // lock held
  struct SeenEntry;
  void forgetSeen(const SeenEntry& e);  // lock held
  void addBackoff(const PeerID& peer, const std::string& topic, MonoTime until);  // lock held
  Result<std::shared_ptr<GossipSubscription>> subscribe(const std::string& topic);
  Result<void> publish(const std::string& topic, std::span<const uint8_t> data);
  GossipRPC helloRPC() const;  // lock held

  P2PHost& host_;
  GossipSubOptions opts_;
  mutable std::mutex mu_;
  std::map<PeerID, std::shared_ptr<Peer>> peers_;
  std::map<std::string, std::vector<std::weak_ptr<GossipSubscription>>> subs_;
  std::map<std::string, std::set<PeerID>> mesh_;
  std::map<std::pair<PeerID, std::string>, MonoTime> backoff_;
  std::map<Bytes, MonoTime> seen_;
  struct SeenEntry {
    MonoTime at;
    Bytes id, altID;
  };
  std::deque<SeenEntry> seenOrder_;  // oldest first, for expiry and the cap
  std::deque<std::deque<Bytes>> mcacheWindows_;  // newest first; ids in the advertised form, oldest first
  std::map<Bytes, std::shared_ptr<const CachedMessage>> mcache_;  // under both ids
  size_t mcacheCharged_ = 0;
  void uncache(const Bytes& id);  // lock held
  uint64_t droppedRpcs_ = 0;
  size_t queuedBytes_ = 0;  // every peer's queuedBytes
  // Drops one queued RPC of p: gossip and control before messages, the oldest first.
  void dropQueued(Peer& p);  // lock held
  uint64_t seqno_ = 0;
  std::stop_source stopSrc_;
  std::condition_variable_any wake_;
  Thread heartbeatThread_;
  std::optional<std::stop_callback<std::function<void()>>> stopCb_;
};

}  // namespace velorand::p2p
