// Reassembly of fragmented IPv4 datagrams for the packet-capture path of the CoT bridge: a
// packet socket hands over IPv4 fragments one by one, and a large CoT event only becomes
// usable once all of its fragments are joined again.
//
// Unlike the kernel's own reassembly this one sees only fragments sent to the CoT group, but
// anyone on the mesh can send those, so the pending table is bounded like the kernel bounds
// its own: by a cap on the bytes held, dropping the oldest incomplete datagrams first. One
// sender is held to a share of that cap, so its flood cannot push out others' datagrams: past
// its share, the datagram it adds to is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"

namespace velorand {

class Ipv4Reassembler {
 public:
  struct Limits {
    Duration timeout = std::chrono::seconds(30);
    size_t maxPendingBytes = 4 << 20;
    size_t maxPendingBytesPerSource = 1 << 20;  // room for 16 of the largest datagrams
  };

  Ipv4Reassembler() : Ipv4Reassembler(Limits{}) {}
  explicit Ipv4Reassembler(Limits limits) : limits_(limits) {}

  // Takes one IPv4 packet (header first). Returns the whole datagram, with its total length
  // rewritten and flags/offset cleared, when pkt is unfragmented or completes one; else nothing.
  // now is monotonic: a datagram's fragments expire by time passed, never by the wall clock.
  std::optional<std::string> add(std::string_view pkt, MonoTime now);

  size_t pendingDatagrams() const { return table_.size(); }
  // Bytes charged against the cap: fragment payloads and headers plus bookkeeping overhead.
  size_t pendingBytes() const { return pendingBytes_; }
  // What one source address (host order) holds of it.
  size_t pendingBytesOf(uint32_t source) const;

 private:
  struct FragSet {
    MonoTime first;
    std::string header;
    std::map<uint32_t, std::string> parts;  // payload by byte offset
    int64_t totalLen = -1;
    int64_t covered = 0;  // payload bytes joined contiguously from offset 0
    size_t charged = 0;
    std::list<uint64_t>::iterator age;  // position in age_
  };

  void drop(std::unordered_map<uint64_t, FragSet>::iterator it);
  // Moves a datagram's charge by delta (which may be negative) in every total it counts in.
  void charge(uint64_t key, FragSet& fs, ptrdiff_t delta);

  Limits limits_;
  std::unordered_map<uint64_t, FragSet> table_;  // key: source address << 16 | identification
  std::list<uint64_t> age_;                      // keys, oldest first
  size_t pendingBytes_ = 0;
  std::unordered_map<uint32_t, size_t> bySource_;  // charged bytes per source address
};

}  // namespace velorand
