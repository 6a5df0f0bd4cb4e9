// The node's one table of known video streams: its own, those announced by local clients and
// those heard from other nodes. Stored records are immutable; an update replaces the record,
// so a record obtained from Get can be read without any lock, even after it is replaced.
// Records are counted in bytes as well as in number (heldBytes), so that what the table and
// any list built from it hold is bounded whatever the records carry.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "registry/stream.h"

namespace velorand {

using StreamPtr = std::shared_ptr<const Stream>;

class StreamRegistry {
 public:
  // maxRemoteBytes: what records heard from other nodes may take in all (see below).
  explicit StreamRegistry(const Clock& clock = systemClock(), size_t maxRemoteBytes = kDefaultMaxRemoteBytes)
      : clock_(clock), maxRemoteBytes_(maxRemoteBytes) {}

  // A recent record from another holder is only replaced by a strictly better TQ, a recent
  // local record never by a remote offer; a record older than this is replaced by any offer.
  static constexpr Duration kFreshness = std::chrono::seconds(15);

  // Records heard from other nodes are capped, so a flood of announcements cannot grow the
  // table without bound: in number and in bytes, in all and per sender so that one sender
  // cannot take the whole table. A sender is its address and, where known, its link's MAC:
  // many addresses of one link are then one sender. At a cap an offer that would add a record
  // or bytes is refused; ids already held still refresh.
  static constexpr size_t kMaxRemote = 4096;
  static constexpr size_t kMaxRemotePerSender = 256;
  static constexpr size_t kDefaultMaxRemoteBytes = 3 << 20;
  size_t maxRemoteBytes() const { return maxRemoteBytes_; }
  size_t maxRemoteBytesPerSender() const { return maxRemoteBytes_ / 16; }

  enum class Offer { Stored, Dropped, RegistryFull, SenderFull };

  // Offers a record; stored (with lastSeen stamped now) or dropped by the update rule.
  void addOrUpdate(Stream s);
  // Offers a record heard from another node; s.sourceIP names the sender, senderMAC (empty when
  // unknown) the link it came from. Never counts as announced through this node's API,
  // whatever s says.
  Offer addOrUpdateRemote(Stream s, const std::string& senderMAC = "");
  StreamPtr get(const std::string& id) const;
  // Removes this node's records ("self" or holder == nodeName) whose id is not in keep.
  int pruneLocalNotIn(const std::unordered_set<std::string>& keep, const std::string& nodeName);
  std::vector<Stream> snapshot() const;
  // Calls visit for each record under the read lock; visit must not call back into the registry.
  void forEach(const std::function<void(const Stream&)>& visit) const;
  size_t size() const;
  // Grows with every change of the stored records (a store, a removal). Read it before reading
  // the records: what was read is then at least as new as the version.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // Live records created through this node's announce endpoint, in number and in bytes.
  size_t countLocalAnnounced() const;
  size_t localAnnouncedBytes() const;
  // heldBytes of every record: what the table holds, and more than any list of them takes.
  size_t bytes() const;

  // One expiry pass: removes records whose age is greater than ttl. Returns how many went.
  int sweep(Duration ttl);
  // Sweeps every interval until the stop signal; a non-positive interval falls back to 10 s.
  void runJanitor(std::stop_token st, Duration interval, Duration ttl);

 private:
  struct Entry {
    StreamPtr rec;
    bool remote = false;  // counted against the caps under rec->sourceIP and senderMAC
    std::string senderMAC;
    size_t bytes = 0;
  };
  using Map = std::unordered_map<std::string, Entry>;
  struct Tally {
    size_t records = 0;
    size_t bytes = 0;
  };

  Offer offer(Stream s, bool remote, const std::string& senderMAC);
  // Whether storing e in place of old (null: a new id) keeps every cap; called with mu_ held.
  Offer fits(const Entry& e, const Entry* old) const;
  // Keep the counters in step with the map; called with mu_ held.
  void counted(const Entry& e);
  void uncounted(const Entry& e);
  Map::iterator erase(Map::iterator it);

  const Clock& clock_;
  const size_t maxRemoteBytes_;
  mutable std::shared_mutex mu_;
  Map streams_;
  Tally remote_;
  std::unordered_map<std::string, Tally> perSender_;  // "ip " + address, "mac " + MAC
  Tally localAnnounced_;
  size_t bytes_ = 0;
  std::atomic<uint64_t> version_{0};
};

}  // namespace velorand
