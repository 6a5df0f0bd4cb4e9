/*
 * Runs a gossipsub router on top of the host's streams. What peers send passes through
 * handleMessage and handleRPC, which update the topic, mesh and backoff tables, deliver to
 * subscriptions and collect answers; heartbeat repairs the meshes, gossips recent ids and expires
 * old state. These, like publish and subscribe, fill an Outbox under mu_ and call send after
 * releasing it, because send locks mu_ itself. send queues encoded RPCs per peer, and a single
 * writeQueue task per peer does the slow writes without the lock.
 */
#include "p2p/gossipsub.h"

#include <algorithm>
#include <random>

#include "base/log.h"
#include "base/threads.h"
#include "p2p/multistream.h"

namespace velorand::p2p {
namespace {

// Used both to offer our own stream and to register the handlers for incoming ones, so the two
// directions accept the same versions.
const std::vector<std::string> kOutboundProtocols{"/meshsub/1.1.0", "/meshsub/1.0.0"};
constexpr size_t kMaxTopicsPerPeer = 1024;
constexpr size_t kMaxIWantPerRPC = 500;

// Works on its own copy and returns all of it, shuffled, when n is larger than the list. The
// generator is per thread, so callers need no lock for it.
template <class T>
std::vector<T> pickRandom(std::vector<T> from, size_t n) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::shuffle(from.begin(), from.end(), rng);
  if (from.size() > n) from.resize(n);
  return from;
}

}  // namespace

// Messages already queued are handed out before a cancel or a stop is reported, so a reader can
// drain the queue after cancel. An error therefore means that nothing was left.
Result<GossipMessage> GossipSubscription::next(std::stop_token st) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, st, [&] { return !q_.empty() || cancelled_; });
  if (!q_.empty()) {
    auto m = std::move(q_.front());
    q_.pop_front();
    bytes_ -= m.data.size();
    return m;
  }
  if (cancelled_) return fail("subscription cancelled");
  return fail("context canceled");
}

void GossipSubscription::cancel() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

void GossipSubscription::push(GossipMessage m) {
  {
    std::lock_guard lk(mu_);
    if (cancelled_) return;
    bytes_ += m.data.size();
    q_.push_back(std::move(m));
    // Drops the oldest until both limits hold, but keeps the last message even if it alone exceeds
    // capBytes_. With cap_ at 2, a third message pushes out the first.
    while (q_.size() > 1 && (q_.size() > cap_ || bytes_ > capBytes_)) {
      bytes_ -= q_.front().data.size();
      q_.pop_front();
    }
  }
  cv_.notify_all();
}

Result<std::shared_ptr<GossipSubscription>> GossipTopic::subscribe() { return router_.subscribe(name_); }
Result<void> GossipTopic::publish(std::span<const uint8_t> data) { return router_.publish(name_, data); }

Result<std::unique_ptr<GossipSubRouter>> GossipSubRouter::create(std::stop_token stop, P2PHost& host,
                                                                 GossipSubOptions opts) {
  auto r = std::unique_ptr<GossipSubRouter>(new GossipSubRouter(host, opts));
  auto* self = r.get();
  // Each publish signs with the next number. Starting from the wall clock puts a later run above
  // the numbers of an earlier one, as long as the clock is not set back; a repeated number from
  // the same author could pass for an old message.
  self->seqno_ = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  // Started before the host knows the router, so that a failure leaves nothing pointing at it.
  auto heartbeat = Thread::start("gossip-beat", [self, tok = self->stopSrc_.get_token()](std::stop_token) {
    // This mutex guards nothing: the condition variable needs one, and a local one leaves mu_ free
    // during the wait. The predicate is always false, so only the interval or a stop ends the
    // wait, and the check after it keeps a stop from running one more beat.
    std::mutex m;
    std::unique_lock lk(m);
    while (!tok.stop_requested()) {
      self->wake_.wait_for(lk, tok, self->opts_.heartbeat, [] { return false; });
      if (tok.stop_requested()) break;
      self->heartbeat();
    }
  });
  if (!heartbeat) return fail(heartbeat.error());
  self->heartbeatThread_ = std::move(*heartbeat);
  for (const auto& p : kOutboundProtocols)
    host.setMessageHandler(p, opts.maxRPCBytes,
                           [self](const PeerID& from, Bytes body) { self->handleMessage(from, std::move(body)); });
  // Registered before the connected peers are listed, so a peer that arrives in between is not
  // missed. One reported both ways does no harm, since onPeer returns when a stream is open or
  // being opened.
  host.addPeerCallback([self](const PeerID& id, bool connected) { self->onPeer(id, connected); });
  self->stopCb_.emplace(stop, [self] { self->stopSrc_.request_stop(); });
  // Peers connected before the router existed.
  for (const auto& p : host.connectedPeers()) self->onPeer(p, true);
  return r;
}

GossipSubRouter::~GossipSubRouter() {
  // Destroying the callback waits for one that is running on another thread. The heartbeat is
  // joined before mu_ is taken, because a beat in progress needs that mutex to finish. The cancels
  // at the end wake readers blocked in next.
  stopCb_.reset();
  stopSrc_.request_stop();
  if (heartbeatThread_.joinable()) heartbeatThread_.join();
  std::lock_guard lk(mu_);
  for (auto& [t, subs] : subs_)
    for (auto& w : subs)
      if (auto s = w.lock()) s->cancel();
}

// Checks the name and makes a handle, nothing more: no table changes and no peer hears of the
// topic until subscribe is called.
Result<std::shared_ptr<GossipTopic>> GossipSubRouter::join(const std::string& topic) {
  if (topic.empty()) return fail("empty topic name");
  if (topic.size() > kGossipMaxTopicBytes)
    return fail("topic name longer than " + std::to_string(kGossipMaxTopicBytes) + " bytes");
  return std::shared_ptr<GossipTopic>(new GossipTopic(*this, topic));
}

std::vector<PeerID> GossipSubRouter::meshPeers(const std::string& topic) const {
  std::lock_guard lk(mu_);
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// handleRPC records a peer's topics only where we have a subscription entry, so for a topic we
// never subscribed to the list can be empty although peers take part in it.
std::vector<PeerID> GossipSubRouter::topicPeers(const std::string& topic) const {
  std::lock_guard lk(mu_);
  std::vector<PeerID> out;
  for (const auto& [id, p] : peers_)
    if (p->connected && p->topics.count(topic)) out.push_back(id);
  return out;
}

GossipSubRouter::Stats GossipSubRouter::stats() const {
  std::lock_guard lk(mu_);
  Stats out;
  out.backoffs = backoff_.size();
  for (const auto& [id, p] : peers_) {
    out.queuedRpcs += p->queue.size();
    out.outboundStreams += p->out != nullptr;
  }
  out.queuedBytes = queuedBytes_;
  out.droppedRpcs = droppedRpcs_;
  out.seenIds = seen_.size();
  // mcache_ holds a message under two ids but the windows hold only the first, so counting the
  // windows counts each message once.
  for (const auto& w : mcacheWindows_) out.cachedMessages += w.size();
  out.cachedBytes = mcacheCharged_;
  return out;
}

// Reads subs_, so the caller must hold mu_.
GossipRPC GossipSubRouter::helloRPC() const {
  GossipRPC rpc;
  for (const auto& [t, subs] : subs_) rpc.subscriptions.push_back({true, t});
  return rpc;
}

Result<std::shared_ptr<GossipSubscription>> GossipSubRouter::subscribe(const std::string& topic) {
  auto sub = std::shared_ptr<GossipSubscription>(new GossipSubscription(opts_.subscriptionQueue, opts_.subscriptionQueueBytes));
  Outbox out;
  {
    std::lock_guard lk(mu_);
    bool fresh = subs_[topic].empty();
    // The router keeps only a weak reference: the caller owns the subscription, and delivery ends
    // when the last pointer to it is dropped.
    subs_[topic].push_back(sub);
    // The first subscription creates the empty mesh that heartbeat then fills. Peers without an
    // outbound stream are passed over here, because openOutbound sends them the full topic list
    // once their stream is up.
    if (fresh) {
      mesh_[topic];
      for (auto& [id, p] : peers_)
        if (p->out) {
          GossipRPC rpc;
          rpc.subscriptions.push_back({true, topic});
          out.emplace_back(p, std::move(rpc));
        }
    }
  }
  send(out);
  return sub;
}

void GossipSubRouter::forgetSeen(const SeenEntry& e) {
  // Only the entry that still carries this time: an id remembered again later stays.
  for (const Bytes* k : {&e.id, &e.altID})
    if (auto it = seen_.find(*k); it != seen_.end() && it->second == e.at) seen_.erase(it);
}

// Takes the first id, the one the windows hold. The charge covers both entries and is subtracted
// once. The entry under altID is erased first, while c still keeps alive the object its key is
// read from.
void GossipSubRouter::uncache(const Bytes& id) {
  auto c = mcache_.find(id);
  if (c == mcache_.end()) return;
  mcacheCharged_ -= c->second->charge;
  mcache_.erase(c->second->altID);
  mcache_.erase(c);
}

// Marks both ids as seen and caches the message for later IWANTs; the caller holds mu_. The seen
// list is trimmed from its oldest end and keeps at least the entry just added.
void GossipSubRouter::remember(const RPCMessage& m, Bytes id, Bytes altID) {
  const auto now = opts_.env->clock->monotonic();
  seen_[id] = now;
  seen_[altID] = now;
  seenOrder_.push_back({now, id, altID});
  while (seenOrder_.size() > std::max<size_t>(opts_.maxSeenMessages, 1)) {
    forgetSeen(seenOrder_.front());
    seenOrder_.pop_front();
  }
  // An id can be forgotten as seen while its message is still cached. Adding it again would charge
  // it twice and put it into two windows.
  if (mcache_.count(id) != 0) return;
  // What the message and its two ids take, with the nodes that hold them.
  const size_t charge = m.data.size() + m.topic.size() + m.from.size() + m.seqno.size() + m.signature.size() +
                        m.key.size() + 2 * (id.size() + altID.size()) + 256;
  auto cached = std::make_shared<const CachedMessage>(CachedMessage{m, m.topic, altID, charge});
  mcache_[altID] = cached;
  mcache_[id] = std::move(cached);
  mcacheCharged_ += charge;
  if (mcacheWindows_.empty()) mcacheWindows_.emplace_back();
  mcacheWindows_.front().push_back(std::move(id));
  // Oldest first: the back window holds the oldest heartbeat, each window its oldest first.
  while (mcacheCharged_ > opts_.mcacheBytes) {
    while (!mcacheWindows_.empty() && mcacheWindows_.back().empty()) mcacheWindows_.pop_back();
    if (mcacheWindows_.empty()) break;
    auto& oldest = mcacheWindows_.back();
    if (mcacheWindows_.size() == 1 && oldest.size() == 1) break;  // the one just cached stays
    // With mcacheBytes at 1000 and three messages charged 400 each, the sum is 1200, so the oldest
    // goes and 800 remains.
    uncache(oldest.front());
    oldest.pop_front();
  }
}

// Sends to every subscribed peer with an open stream, not just to the mesh. Signing happens under
// mu_ because it uses up a sequence number. Our own subscriptions are not served from here.
Result<void> GossipSubRouter::publish(const std::string& topic, std::span<const uint8_t> data) {
  RPCMessage m;
  m.data.assign(data.begin(), data.end());
  m.topic = topic;
  Outbox out;
  {
    std::lock_guard lk(mu_);
    if (auto r = signGossipMessage(m, host_.identity(), ++seqno_); !r) return r;
    auto id = gossipMessageID(m);
    if (!id) return fail(id.error());
    // Remembered before it is sent, so that a copy coming back from a peer already counts as seen
    // and is neither delivered nor forwarded.
    remember(m, std::move(*id), gossipMessageIDOfFrom(m));
    for (auto& [pid, p] : peers_)
      if (p->out && p->topics.count(topic)) {
        GossipRPC rpc;
        rpc.messages.push_back(m);
        out.emplace_back(p, std::move(rpc));
      }
  }
  // By now the message is cached, so despite this error a peer that asks for its id can still get
  // it.
  if (out.empty()) return fail("no peers subscribed to the topic");
  send(out);
  return {};
}

void GossipSubRouter::onPeer(const PeerID& id, bool connected) {
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lk(mu_);
    if (!connected) {
      auto it = peers_.find(id);
      if (it == peers_.end()) return;
      // A writer or opener task may hold this Peer after it has left peers_; the flag tells it to
      // stop. The queue is emptied here so that the total in queuedBytes_ does not keep counting
      // bytes nobody will send.
      it->second->connected = false;
      queuedBytes_ -= it->second->queuedBytes;
      it->second->queue.clear();
      it->second->queuedBytes = 0;
      peers_.erase(it);
      for (auto& [t, m] : mesh_) m.erase(id);
      return;
    }
    auto& slot = peers_[id];
    if (!slot) {
      slot = std::make_shared<Peer>();
      slot->id = id;
    }
    if (slot->out || slot->opening) return;
    // Set under the lock before the task starts, so a second call for the same peer cannot open a
    // second stream.
    slot->opening = true;
    p = slot;
  }
  startOpening({p});
}

// Must be called without mu_, which the failure branch takes. Clearing opening there and setting
// reopenAt lets a later heartbeat try again.
void GossipSubRouter::startOpening(std::vector<std::shared_ptr<Peer>> peers) {
  // The connection's reader may be the caller: the stream is opened elsewhere.
  for (auto& p : peers)
    if (!host_.runTask([this, p](std::stop_token) { openOutbound(p); })) {
      std::lock_guard lk(mu_);
      p->opening = false;
      p->reopenAt = opts_.env->clock->monotonic() + opts_.reopenDelay;
    }
}

void GossipSubRouter::openOutbound(std::shared_ptr<Peer> p) {
  auto s = host_.newStream(p->id, kOutboundProtocols);
  Outbox out;
  {
    std::lock_guard lk(mu_);
    p->opening = false;
    if (!s) {
      debugLog("[p2p] gossipsub stream to {} failed: {}", p->id.text(), s.error().text);
      // Keeps heartbeat from trying this peer again and again. handleMessage sets the flag back
      // when the peer itself sends us pubsub data.
      if (s.error().is(ErrorCode::ProtocolNotSupported)) p->speaksPubsub = false;
      p->reopenAt = opts_.env->clock->monotonic() + opts_.reopenDelay;
      return;
    }
    // The peer went away while the stream was being opened. It is no longer in peers_, so the new
    // stream has to be closed here.
    if (!p->connected) {
      s->stream->reset();
      return;
    }
    p->out = s->stream;
    p->speaksPubsub = true;
    // Built under the same lock that sets out: a topic subscribed to at this moment is either in
    // the hello or sent by subscribe, and is not lost between the two.
    auto hello = helloRPC();
    if (!hello.subscriptions.empty()) out.emplace_back(p, std::move(hello));
  }
  send(out);
}

void GossipSubRouter::handleMessage(const PeerID& from, Bytes body) {
  bool needStream;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(from);
    // A peer that opened a pubsub stream to us wants one back, whatever it refused before.
    needStream = it == peers_.end() || (!it->second->out && !it->second->opening);
    if (it != peers_.end()) it->second->speaksPubsub = true;
  }
  // Called with mu_ released, since onPeer takes it. It also enters a peer that is not in peers_
  // yet; without an entry handleRPC would drop the whole RPC.
  if (needStream) onPeer(from, true);
  auto rpc = decodeGossipRPC(body, opts_.maxRPCBytes);
  if (!rpc) {
    debugLog("[p2p] dropping {}: {}", from.text(), rpc.error().text);
    host_.disconnect(from);
    return;
  }
  handleRPC(from, std::move(*rpc));
}

void GossipSubRouter::addBackoff(const PeerID& peer, const std::string& topic, MonoTime until) {
  auto key = std::make_pair(peer, topic);
  if (auto it = backoff_.find(key); it != backoff_.end()) {
    it->second = std::max(it->second, until);
    return;
  }
  if (backoff_.size() >= opts_.maxBackoffs) return;
  size_t ofPeer = 0;
  // The map is ordered by peer and then topic, and the empty string sorts first, so this starts at
  // the peer's first entry. With a limit of 3, a peer that has three entries gets no fourth, while
  // one with two still does.
  for (auto it = backoff_.lower_bound({peer, std::string()}); it != backoff_.end() && it->first.first == peer; ++it)
    if (++ofPeer >= opts_.maxBackoffsPerPeer) return;
  backoff_.emplace(std::move(key), until);
}

void GossipSubRouter::handleRPC(const PeerID& from, GossipRPC rpc) {
  // Signatures are checked outside the lock: an Ed25519 check is the costliest step here, and
  // every connection's reader comes through this router.
  struct Candidate {
    // Points into rpc.messages, which must not be changed while the candidates are in use.
    RPCMessage* msg;
    Bytes id, altID;
    PeerID author;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lk(mu_);
    for (auto& m : rpc.messages) {
      auto sit = subs_.find(m.topic);
      if (sit == subs_.end() || sit->second.empty()) continue;
      auto id = gossipMessageID(m);
      if (!id) continue;
      Bytes alt = gossipMessageIDOfFrom(m);
      // The same message can be known under either form of its id, so a match on one is enough to
      // skip it.
      if (seen_.count(*id) || seen_.count(alt)) continue;
      candidates.push_back({&m, std::move(*id), std::move(alt), {}});
    }
  }
  // A message that fails here is not remembered, so a broken copy does not make the valid one with
  // the same id count as seen.
  std::erase_if(candidates, [&](Candidate& c) {
    auto author = verifyStrictSign(*c.msg);
    if (!author) {
      debugLog("[p2p] rejected message from {}: {}", from.text(), author.error().text);
      return true;
    }
    c.author = std::move(*author);
    return false;
  });

  Outbox out;
  std::vector<std::pair<std::shared_ptr<GossipSubscription>, GossipMessage>> deliveries;
  auto now = opts_.env->clock->monotonic();
  {
    std::lock_guard lk(mu_);
    auto pit = peers_.find(from);
    // The peer disconnected while the signatures were being checked; the whole RPC is dropped with
    // it.
    if (pit == peers_.end()) return;
    auto peer = pit->second;
    for (const auto& so : rpc.subscriptions) {
      if (so.subscribe) {
        // Only what we take part in is worth remembering: a peer's other topics, of any
        // number and length, would only fill the table.
        if (peer->topics.size() < kMaxTopicsPerPeer && subs_.count(so.topic)) peer->topics.insert(so.topic);
      } else {
        peer->topics.erase(so.topic);
        if (auto m = mesh_.find(so.topic); m != mesh_.end()) m->second.erase(from);
      }
    }
    // Collects the messages per peer, so that several from one RPC are forwarded together. Neither
    // the sender nor the author gets its message back.
    std::map<std::shared_ptr<Peer>, GossipRPC> forward;
    for (auto& c : candidates) {
      const RPCMessage& m = *c.msg;
      if (seen_.count(c.id)) continue;  // another reader got it first
      remember(m, c.id, c.altID);
      if (auto sit = subs_.find(m.topic); sit != subs_.end())
        for (auto& w : sit->second)
          if (auto sub = w.lock()) deliveries.emplace_back(sub, GossipMessage{m.data, m.topic, c.author, from});
      for (const auto& meshPeer : mesh_[m.topic]) {
        if (meshPeer == from || meshPeer == c.author) continue;
        auto p = peers_.find(meshPeer);
        if (p != peers_.end() && p->second->out) forward[p->second].messages.push_back(m);
      }
    }
    for (auto& [p, r] : forward) out.emplace_back(p, std::move(r));

    GossipRPC reply;
    for (const auto& ih : rpc.control.ihave) {
      if (!subs_.count(ih.topic)) continue;
      for (const auto& id : ih.messageIds)
        if (!seen_.count(id) && reply.control.iwant.size() < kMaxIWantPerRPC) reply.control.iwant.push_back(id);
    }
    size_t replyBytes = 0;
    // Compares messages and not ids: a peer that asks for both ids of one message gets it once.
    std::set<const CachedMessage*> answered;
    for (const auto& id : rpc.control.iwant) {
      auto it = mcache_.find(id);
      if (it == mcache_.end() || !answered.insert(it->second.get()).second) continue;
      auto size = encodeRPCMessage(it->second->msg).size();
      // The same reply also carries our own IWANTs and PRUNEs, so messages may fill only half of
      // the limit. With maxRPCBytes at 1000 and two messages of 300 bytes, the first goes out and
      // the second ends the loop, because 600 is more than 500.
      if (replyBytes + size > opts_.maxRPCBytes / 2) break;
      replyBytes += size;
      reply.messages.push_back(it->second->msg);
    }
    for (const auto& t : rpc.control.graft) {
      if (!subs_.count(t)) continue;  // not ours to keep a mesh for: nothing to answer
      auto bo = backoff_.find({from, t});
      // The time is compared, not just the presence of an entry, because an expired one stays in
      // the table until the next heartbeat.
      if (bo != backoff_.end() && bo->second > now) {
        reply.control.prune.push_back({t, static_cast<uint64_t>(opts_.pruneBackoff.count())});
      } else {
        mesh_[t].insert(from);
        // A peer that grafts is subscribed, should its subscription have come before ours.
        if (peer->topics.size() < kMaxTopicsPerPeer) peer->topics.insert(t);
      }
    }
    for (const auto& pr : rpc.control.prune) {
      // Only a mesh we keep, left by a peer that was in it, earns a backoff: PRUNEs for
      // anything else would only fill the table.
      auto m = mesh_.find(pr.topic);
      if (!subs_.count(pr.topic) || m == mesh_.end() || !m->second.erase(from)) continue;
      // The peer's own value counts up to one hour: 10000 seconds become 3600, and a missing value
      // becomes our pruneBackoff.
      auto secs = std::min<uint64_t>(pr.backoff.value_or(opts_.pruneBackoff.count()), 3600);
      addBackoff(from, pr.topic, now + std::chrono::seconds(secs));
    }
    if (peer->out && (!reply.messages.empty() || !reply.control.empty())) out.emplace_back(peer, std::move(reply));
  }
  // Pushed after mu_ is released; the shared pointers collected above keep each subscription alive
  // until then.
  for (auto& [sub, msg] : deliveries) sub->push(std::move(msg));
  send(out);
}

void GossipSubRouter::heartbeat() {
  Outbox out;
  std::vector<std::shared_ptr<Peer>> reopen;
  auto now = opts_.env->clock->monotonic();
  {
    std::lock_guard lk(mu_);
    std::map<std::shared_ptr<Peer>, GossipRPC> rpcs;
    // Expired entries go first, since the search for graft candidates below takes any entry still
    // present as an active backoff.
    for (auto it = backoff_.begin(); it != backoff_.end();) it = it->second <= now ? backoff_.erase(it) : std::next(it);
    // Our stream to a connected peer failed: open another, after a pause.
    for (auto& [id, p] : peers_)
      if (p->connected && p->speaksPubsub && !p->out && !p->opening && now >= p->reopenAt) {
        p->opening = true;
        reopen.push_back(p);
      }
    for (auto& [topic, mesh] : mesh_) {
      if (!subs_.count(topic) || subs_[topic].empty()) continue;
      // Peers that disconnected or unsubscribed leave the mesh before it is measured. The lookups
      // in peers_ further down rely on this, as they would otherwise create empty entries.
      for (auto it = mesh.begin(); it != mesh.end();) {
        auto p = peers_.find(*it);
        bool keep = p != peers_.end() && p->second->topics.count(topic);
        it = keep ? std::next(it) : mesh.erase(it);
      }
      // Sizes from dlo to dhi are left alone; outside them the mesh is brought back towards d.
      // With d 6, dlo 4 and dhi 12, a mesh of 3 grafts up to 3 peers and one of 13 drops 7.
      if (mesh.size() < opts_.dlo) {
        std::vector<PeerID> candidates;
        for (const auto& [id, p] : peers_)
          if (p->out && p->topics.count(topic) && !mesh.count(id) && !backoff_.count({id, topic}))
            candidates.push_back(id);
        for (const auto& id : pickRandom(candidates, opts_.d - mesh.size())) {
          mesh.insert(id);
          rpcs[peers_[id]].control.graft.push_back(topic);
        }
      } else if (mesh.size() > opts_.dhi) {
        auto drop = pickRandom(std::vector<PeerID>(mesh.begin(), mesh.end()), mesh.size() - opts_.d);
        for (const auto& id : drop) {
          mesh.erase(id);
          // Also holds for us: without it the next heartbeat could graft a peer we have just told
          // to stay away.
          addBackoff(id, topic, now + opts_.pruneBackoff);
          rpcs[peers_[id]].control.prune.push_back({topic, static_cast<uint64_t>(opts_.pruneBackoff.count())});
        }
      }
      // Gossip the ids of recent messages to peers outside the mesh.
      std::vector<Bytes> ids;
      for (size_t w = 0; w < mcacheWindows_.size() && w < opts_.mcacheGossip; ++w)
        for (const auto& id : mcacheWindows_[w])
          if (auto c = mcache_.find(id); c != mcache_.end() && c->second->topic == topic) ids.push_back(id);
      if (!ids.empty()) {
        std::vector<PeerID> others;
        for (const auto& [id, p] : peers_)
          if (p->out && p->topics.count(topic) && !mesh.count(id)) others.push_back(id);
        for (const auto& id : pickRandom(others, opts_.dlazy)) rpcs[peers_[id]].control.ihave.push_back({topic, ids});
      }
    }
    for (auto& [p, r] : rpcs) out.emplace_back(p, std::move(r));
    // Opens a new window after the gossip above and drops the messages of those beyond
    // mcacheLength. With a length of 5 and mcacheGossip 3, a message is offered at three
    // heartbeats and leaves the cache at the fifth, unless the byte limit removes it earlier.
    mcacheWindows_.emplace_front();
    while (mcacheWindows_.size() > opts_.mcacheLength) {
      for (const auto& id : mcacheWindows_.back()) uncache(id);
      mcacheWindows_.pop_back();
    }
    // Entries are added in time order, so the loop can stop at the first one that is young enough.
    while (!seenOrder_.empty() && now - seenOrder_.front().at > opts_.seenTTL) {
      forgetSeen(seenOrder_.front());
      seenOrder_.pop_front();
    }
  }
  startOpening(std::move(reopen));
  send(out);
}

// Needs mu_ held and a queue that is not empty, since with no entry at all there would be nothing
// to erase.
void GossipSubRouter::dropQueued(Peer& p) {
  // Gossip and control are the cheapest to lose (the protocol repairs them), then the oldest
  // messages.
  auto victim = std::find_if(p.queue.begin(), p.queue.end(), [](const Queued& e) { return !e.carriesMessages; });
  if (victim == p.queue.end()) victim = p.queue.begin();
  p.queuedBytes -= victim->body.size();
  queuedBytes_ -= victim->body.size();
  p.queue.erase(victim);
  ++droppedRpcs_;
}

void GossipSubRouter::send(Outbox& out) {
  std::vector<std::shared_ptr<Peer>> start;
  {
    std::lock_guard lk(mu_);
    for (auto& [p, rpc] : out) {
      if (!p->connected) continue;
      Queued q{encodeGossipRPC(rpc), !rpc.messages.empty()};
      // Makes room within the peer's own limits. With sendQueueBytes at 1000, 900 queued and a new
      // body of 300, entries go until at most 700 bytes are left. The loop ends at an empty queue,
      // so a body above the limit can still wait alone.
      while (!p->queue.empty() &&
             (p->queue.size() >= opts_.sendQueueRpcs || p->queuedBytes + q.body.size() > opts_.sendQueueBytes))
        dropQueued(*p);
      // All queues together: the longest loses first, this one included.
      while (queuedBytes_ + q.body.size() > opts_.sendQueueTotalBytes) {
        Peer* longest = nullptr;
        for (auto& [id, other] : peers_)
          if (!other->queue.empty() && (!longest || other->queuedBytes > longest->queuedBytes)) longest = other.get();
        if (!longest) break;
        dropQueued(*longest);
      }
      // Only true when every queue is empty and the body alone exceeds the total, so this RPC is
      // the one that is lost.
      if (queuedBytes_ + q.body.size() > opts_.sendQueueTotalBytes) {
        ++droppedRpcs_;
        continue;
      }
      p->queuedBytes += q.body.size();
      queuedBytes_ += q.body.size();
      p->queue.push_back(std::move(q));
      // The flag allows one writer per peer, which keeps the RPCs in order and their
      // length-prefixed frames from mixing on the stream. A running writer picks up the new entry
      // by itself.
      if (!p->writing && p->out) {
        p->writing = true;
        start.push_back(p);
      }
    }
  }
  for (auto& p : start)
    if (!host_.runTask([this, p](std::stop_token) { writeQueue(p); })) {
      std::lock_guard lk(mu_);
      p->writing = false;  // the next send tries again
    }
}

void GossipSubRouter::writeQueue(std::shared_ptr<Peer> p) {
  for (;;) {
    Queued q;
    std::shared_ptr<YamuxStream> s;
    {
      std::lock_guard lk(mu_);
      // The queue is checked and writing cleared under one lock, so an RPC queued at this moment
      // is either seen here or makes send start a new writer.
      if (p->queue.empty() || !p->out || !p->connected) {
        p->writing = false;
        return;
      }
      q = std::move(p->queue.front());
      p->queue.pop_front();
      p->queuedBytes -= q.body.size();
      queuedBytes_ -= q.body.size();
      // The copy keeps the stream alive during the write, which runs without mu_ so that a slow
      // peer does not hold up the router.
      s = p->out;
    }
    if (auto r = writeLengthPrefixed(*s, q.body); !r) {
      debugLog("[p2p] gossipsub write to {} failed: {}", p->id.text(), r.error().text);
      s->reset();
      std::lock_guard lk(mu_);
      // Another stream may have taken its place in the meantime, and that one must stay.
      if (p->out == s) p->out.reset();
      // What is left in the queue is given up with the stream. If onPeer has already emptied it,
      // queuedBytes is zero and nothing is subtracted twice. The heartbeat opens a new stream once
      // reopenAt has passed.
      queuedBytes_ -= p->queuedBytes;
      p->queue.clear();
      p->queuedBytes = 0;
      p->reopenAt = opts_.env->clock->monotonic() + opts_.reopenDelay;
      p->writing = false;
      return;
    }
  }
}

}  // namespace velorand::p2p
