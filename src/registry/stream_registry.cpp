/*
 * Decides which offered stream records enter the table and keeps the tallies behind the caps in
 * step with it. Local and remote offers both end in offer, which applies the freshness rule,
 * stamps and sizes the record, asks fits about the caps, and only then changes tallies and map.
 * Pruning and expiry remove through the iterator form of erase, which undoes the same tallies.
 * Writers hold mu_ exclusively and readers share it; fits, counted, uncounted and erase take no
 * lock themselves and rely on their caller's.
 */
#include "registry/stream_registry.h"

#include <mutex>
#include <optional>

#include "base/periodic.h"

namespace velorand {

namespace {

// The keys a remote record is counted under: its sender's address, and its link's MAC when
// known. At most two, without allocating for the common case of one.
struct SenderKeys {
  std::string keys[2];
  size_t n = 0;
  // The prefixes keep addresses and MACs apart in the one perSender_ map, even if their texts were
  // equal.
  SenderKeys(const std::string& ip, const std::string& mac) {
    keys[n++] = "ip " + ip;
    if (!mac.empty()) keys[n++] = "mac " + mac;
  }
  bool has(const std::string& k) const { return k == keys[0] || (n > 1 && k == keys[1]); }
  const std::string* begin() const { return keys; }
  const std::string* end() const { return keys + n; }
};

}  // namespace

// The result can be discarded: fits passes every local entry, so a local offer is either stored or
// dropped by the freshness rule.
void StreamRegistry::addOrUpdate(Stream s) { (void)offer(std::move(s), false, std::string()); }

StreamRegistry::Offer StreamRegistry::addOrUpdateRemote(Stream s, const std::string& senderMAC) {
  s.localAnnounced = false;
  return offer(std::move(s), true, senderMAC);
}

StreamRegistry::Offer StreamRegistry::fits(const Entry& e, const Entry* old) const {
  if (!e.remote) return Offer::Stored;
  const bool oldRemote = old != nullptr && old->remote;
  // What storing e adds to a tally that old was (or was not) counted in: a cap only refuses
  // growth, so a record already held refreshes at a full cap.
  auto exceeds = [&](const Tally& t, bool oldCounted, size_t maxRecords, size_t maxBytes) {
    const bool addsRecord = !oldCounted;
    const size_t before = oldCounted ? old->bytes : 0;
    // With 1000 of 1200 bytes used, a refresh from 300 to 500 bytes lands exactly on 1200 and
    // passes; 501 is refused. Testing e.bytes > before first also keeps the unsigned subtraction
    // from wrapping when a record shrinks.
    return (addsRecord && t.records >= maxRecords) || (e.bytes > before && t.bytes + (e.bytes - before) > maxBytes);
  };
  if (exceeds(remote_, oldRemote, kMaxRemote, maxRemoteBytes_)) return Offer::RegistryFull;
  const SenderKeys mine(e.rec->sourceIP, e.senderMAC);
  std::optional<SenderKeys> theirs;
  if (oldRemote) theirs.emplace(old->rec->sourceIP, old->senderMAC);
  for (const auto& key : mine) {
    auto t = perSender_.find(key);
    // Judged key by key: a record that keeps its address but arrives over a new MAC is a refresh
    // for the first tally and a whole new record for the second.
    if (exceeds(t == perSender_.end() ? Tally{} : t->second, theirs && theirs->has(key), kMaxRemotePerSender,
                maxRemoteBytesPerSender()))
      return Offer::SenderFull;
  }
  return Offer::Stored;
}

StreamRegistry::Offer StreamRegistry::offer(Stream s, bool remote, const std::string& senderMAC) {
  std::unique_lock lock(mu_);
  const MonoTime mono = clock_.monotonic();
  auto it = streams_.find(s.id);
  if (it != streams_.end()) {
    const Stream& e = *it->second.rec;
    if (mono - e.seenMono <= kFreshness) {
      if (e.isLocal() && !s.isLocal()) return Offer::Dropped;
      // The same holder passes even with a lower TQ. Against another holder's stored 200, an offer
      // of 200 is dropped and 201 goes on.
      if (s.sourceNode != e.sourceNode && e.tq >= s.tq) return Offer::Dropped;
    }
  }
  s.lastSeen = clock_.now();
  s.seenMono = mono;
  // Measured before the next line moves s away.
  const size_t bytes = heldBytes(s);
  Entry entry{std::make_shared<const Stream>(std::move(s)), remote, remote ? senderMAC : std::string(), bytes};
  if (auto why = fits(entry, it == streams_.end() ? nullptr : &it->second); why != Offer::Stored) return why;
  // The new entry is counted before the old one is uncounted, so a sender tally they share does
  // not drop to zero and get erased in between. Uncounting must still precede the assignment,
  // which overwrites the old entry's size and keys.
  counted(entry);
  if (it != streams_.end()) {
    uncounted(it->second);
    it->second = std::move(entry);
  } else {
    // The key is copied out first because the next call moves entry, and the record holding the id
    // is const.
    std::string id = entry.rec->id;
    streams_.emplace(std::move(id), std::move(entry));
  }
  version_.fetch_add(1, std::memory_order_release);
  return Offer::Stored;
}

void StreamRegistry::counted(const Entry& e) {
  bytes_ += e.bytes;
  if (e.rec->localAnnounced) {
    ++localAnnounced_.records;
    localAnnounced_.bytes += e.bytes;
  }
  if (!e.remote) return;
  ++remote_.records;
  remote_.bytes += e.bytes;
  for (const auto& key : SenderKeys(e.rec->sourceIP, e.senderMAC)) {
    Tally& t = perSender_[key];
    ++t.records;
    t.bytes += e.bytes;
  }
}

// Needs an entry that went through counted: the sender lookups below are used without a check for
// a missing key.
void StreamRegistry::uncounted(const Entry& e) {
  bytes_ -= e.bytes;
  if (e.rec->localAnnounced) {
    --localAnnounced_.records;
    localAnnounced_.bytes -= e.bytes;
  }
  if (!e.remote) return;
  --remote_.records;
  remote_.bytes -= e.bytes;
  for (const auto& key : SenderKeys(e.rec->sourceIP, e.senderMAC)) {
    auto t = perSender_.find(key);
    --t->second.records;
    t->second.bytes -= e.bytes;
    // Dropping empty tallies keeps perSender_ to at most two keys per remote record held.
    if (t->second.records == 0) perSender_.erase(t);
  }
}

StreamRegistry::Map::iterator StreamRegistry::erase(Map::iterator it) {
  uncounted(it->second);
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
      // The erase may free the record s refers to, so s is not used past this point.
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
  return localAnnounced_.records;
}

size_t StreamRegistry::localAnnouncedBytes() const {
  std::shared_lock lock(mu_);
  return localAnnounced_.bytes;
}

size_t StreamRegistry::bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

int StreamRegistry::sweep(Duration ttl) {
  std::unique_lock lock(mu_);
  const MonoTime now = clock_.monotonic();
  int removed = 0;
  for (auto it = streams_.begin(); it != streams_.end();) {
    // Only a store renews seenMono, so dropped offers do not prolong a record's life. Age equal to
    // ttl stays.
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
