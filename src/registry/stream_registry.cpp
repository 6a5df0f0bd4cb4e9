/*
 * Decides which offered stream records enter the table and keeps the counters behind the caps in
 * step with the map. Both ways of adding meet in offer, which judges and stores under one
 * exclusive hold of mu_, so nothing can change between the check and the store. pruneLocalNotIn
 * and sweep remove through erase, which settles the counters first. Readers take the lock shared,
 * and every store or removal raises the version.
 */
#include "registry/stream_registry.h"

#include <mutex>

#include "base/periodic.h"

namespace velorand {

void StreamRegistry::addOrUpdate(Stream s) { (void)offer(std::move(s), false); }

StreamRegistry::Offer StreamRegistry::addOrUpdateRemote(Stream s) {
  s.localAnnounced = false;
  return offer(std::move(s), true);
}

StreamRegistry::Offer StreamRegistry::offer(Stream s, bool remote) {
  std::unique_lock lock(mu_);
  const MonoTime mono = clock_.monotonic();
  auto it = streams_.find(s.id);
  if (it != streams_.end()) {
    const Stream& e = *it->second.rec;
    if (mono - e.seenMono <= kFreshness) {
      if (e.isLocal() && !s.isLocal()) return Offer::Dropped;
      // The same holder passes whatever its TQ. Between holders a tie keeps the stored one:
      // against a stored 200, an offer of 200 is dropped and 201 goes on.
      if (s.sourceNode != e.sourceNode && e.tq >= s.tq) return Offer::Dropped;
    }
  } else if (remote) {
    if (remote_ >= kMaxRemote) return Offer::RegistryFull;
    if (auto c = perSender_.find(s.sourceIp); c != perSender_.end() && c->second >= kMaxRemotePerSender)
      return Offer::SenderFull;
  }
  s.lastSeen = clock_.now();
  s.seenMono = mono;
  Entry entry{std::make_shared<const Stream>(std::move(s)), remote};
  // Counted before the old entry is uncounted, so a sender refreshing its only record goes 1, 2, 1
  // and its perSender_ slot is not erased and made anew.
  counted(entry);
  if (it != streams_.end()) {
    uncounted(it->second);
    it->second = std::move(entry);
  } else {
    std::string id = entry.rec->id;
    streams_.emplace(std::move(id), std::move(entry));
  }
  version_.fetch_add(1, std::memory_order_release);
  return Offer::Stored;
}

void StreamRegistry::counted(const Entry& e) {
  if (e.rec->localAnnounced) ++localAnnounced_;
  if (!e.remote) return;
  ++remote_;
  ++perSender_[e.rec->sourceIp];
}

void StreamRegistry::uncounted(const Entry& e) {
  if (e.rec->localAnnounced) --localAnnounced_;
  if (!e.remote) return;
  --remote_;
  auto c = perSender_.find(e.rec->sourceIp);
  // Relies on an earlier counted for the same entry: c is used unchecked. Dropping the slot at
  // zero keeps departed senders from piling up in perSender_.
  if (--c->second == 0) perSender_.erase(c);
}

StreamRegistry::Map::iterator StreamRegistry::erase(Map::iterator it) {
  uncounted(it->second);
  // Raised before the map changes, yet with mu_ held exclusively: a reader that sees the new
  // number has to wait for the lock, and then finds the record gone.
  version_.fetch_add(1, std::memory_order_release);
  return streams_.erase(it);
}

StreamPtr StreamRegistry::get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.rec;
}

int StreamRegistry::pruneLocalNotIn(const std::unordered_set<std::string>& keep, const std::string& nodeName) {
  std::unique_lock lock(mu_);
  int removed = 0;
  for (auto it = streams_.begin(); it != streams_.end();) {
    const Stream& s = *it->second.rec;
    if ((s.sourceNode == kHolderSelf || s.sourceNode == nodeName) && !keep.contains(it->first)) {
      it = erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<Stream> StreamRegistry::snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<Stream> out;
  out.reserve(streams_.size());
  for (const auto& [id, e] : streams_) out.push_back(*e.rec);
  return out;
}

void StreamRegistry::forEach(const std::function<void(const Stream&)>& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, e] : streams_) visit(*e.rec);
}

size_t StreamRegistry::size() const {
  std::shared_lock lock(mu_);
  return streams_.size();
}

size_t StreamRegistry::countLocalAnnounced() const {
  std::shared_lock lock(mu_);
  return localAnnounced_;
}

int StreamRegistry::sweep(Duration ttl) {
  std::unique_lock lock(mu_);
  const MonoTime now = clock_.monotonic();
  int removed = 0;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (now - it->second.rec->seenMono > ttl) {
      it = erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void StreamRegistry::runJanitor(std::stop_token st, Duration interval, Duration ttl) {
  if (interval <= Duration::zero()) interval = std::chrono::seconds(10);
  runPeriodic(st, interval, [&] { sweep(ttl); });
}

}  // namespace velorand
