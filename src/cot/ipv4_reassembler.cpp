#include "cot/ipv4_reassembler.h"

namespace velorand {

namespace {

// Rough per-object cost of the table's nodes, so that floods of tiny fragments are charged
// for the memory they really take and not only for their payload bytes.
constexpr size_t kEntryOverhead = 160;
constexpr size_t kPartOverhead = 80;
constexpr size_t kMaxDatagram = 65535;

uint32_t be16(std::string_view p, size_t at) {
  return (uint32_t{static_cast<uint8_t>(p[at])} << 8) | static_cast<uint8_t>(p[at + 1]);
}

}  // namespace

size_t Ipv4Reassembler::pendingBytesOf(uint32_t source) const {
  auto it = bySource_.find(source);
  return it == bySource_.end() ? 0 : it->second;
}

void Ipv4Reassembler::charge(uint64_t key, FragSet& fs, ptrdiff_t delta) {
  const auto source = static_cast<uint32_t>(key >> 16);
  // Unsigned sums wrap back to the right value when delta is negative.
  const auto d = static_cast<size_t>(delta);
  fs.charged += d;
  pendingBytes_ += d;
  size_t& held = bySource_[source];
  held += d;
  if (held == 0) bySource_.erase(source);
}

void Ipv4Reassembler::drop(std::unordered_map<uint64_t, FragSet>::iterator it) {
  charge(it->first, it->second, -static_cast<ptrdiff_t>(it->second.charged));
  age_.erase(it->second.age);
  table_.erase(it);
}

std::optional<std::string> Ipv4Reassembler::add(std::string_view pkt, MonoTime now) {
  if (pkt.empty()) return std::nullopt;
  size_t hl = (static_cast<uint8_t>(pkt[0]) & 0x0f) * 4u;
  if (hl < 20 || pkt.size() < 4) return std::nullopt;
  size_t total = be16(pkt, 2);
  if (total < hl || pkt.size() < total) return std::nullopt;
  pkt = pkt.substr(0, total);  // link padding is not part of the datagram

  // Entries are kept in arrival order of their first fragment, so expiry stops at the first
  // entry still young enough instead of walking the whole table.
  while (!age_.empty()) {
    auto it = table_.find(age_.front());
    if (now - it->second.first <= limits_.timeout) break;
    drop(it);
  }

  uint32_t flagsOff = be16(pkt, 6);
  uint32_t offset = (flagsOff & 0x1fff) * 8;
  bool more = (flagsOff & 0x2000) != 0;
  if (!more && offset == 0) return std::string(pkt);

  std::string_view payload = pkt.substr(hl);
  // The kernel refuses fragments that would make the datagram larger than IPv4 allows; a
  // rebuilt datagram could not even carry its own length.
  if (hl + offset + payload.size() > kMaxDatagram) return std::nullopt;

  uint64_t key = (uint64_t{static_cast<uint8_t>(pkt[12])} << 40) | (uint64_t{static_cast<uint8_t>(pkt[13])} << 32) |
                 (uint64_t{static_cast<uint8_t>(pkt[14])} << 24) | (uint64_t{static_cast<uint8_t>(pkt[15])} << 16) |
                 be16(pkt, 4);
  auto [it, inserted] = table_.try_emplace(key);
  FragSet& fs = it->second;
  if (inserted) {
    fs.first = now;
    fs.age = age_.insert(age_.end(), key);
    charge(key, fs, static_cast<ptrdiff_t>(kEntryOverhead));
  }
  if (offset == 0) {
    charge(key, fs, static_cast<ptrdiff_t>(hl) - static_cast<ptrdiff_t>(fs.header.size()));
    fs.header.assign(pkt.substr(0, hl));
  }
  auto [part, newPart] = fs.parts.try_emplace(offset);
  const size_t before = newPart ? 0 : part->second.size() + kPartOverhead;
  part->second.assign(payload);
  charge(key, fs, static_cast<ptrdiff_t>(payload.size() + kPartOverhead) - static_cast<ptrdiff_t>(before));
  if (!more) fs.totalLen = static_cast<int64_t>(offset + payload.size());

  // covered: how far the parts reach contiguously from offset 0. It only grows as fragments
  // arrive, so a datagram sent in many small pieces costs one walk in total, not one per piece;
  // a replaced part may shrink the chain, so the walk then starts over.
  if (!newPart) fs.covered = 0;
  while (true) {
    auto p = fs.parts.find(static_cast<uint32_t>(fs.covered));
    if (p == fs.parts.end() || p->second.empty()) break;
    fs.covered += static_cast<int64_t>(p->second.size());
    if (fs.totalLen >= 0 && fs.covered >= fs.totalLen) break;
  }

  if (!fs.header.empty() && fs.totalLen >= 0 && fs.covered >= fs.totalLen) {
    if (fs.header.size() + static_cast<size_t>(fs.totalLen) > kMaxDatagram) {
      drop(it);
      return std::nullopt;
    }
    std::string out;
    out.reserve(fs.header.size() + static_cast<size_t>(fs.covered));
    out += fs.header;
    for (int64_t pos = 0; pos < fs.totalLen;) {
      const std::string& part = fs.parts.find(static_cast<uint32_t>(pos))->second;
      out += part;
      pos += static_cast<int64_t>(part.size());
    }
    size_t hlen = fs.header.size();
    out.resize(hlen + static_cast<size_t>(fs.totalLen));
    size_t newTotal = out.size();
    out[2] = static_cast<char>(newTotal >> 8);
    out[3] = static_cast<char>(newTotal & 0xff);
    out[6] = 0;
    out[7] = 0;
    drop(it);
    return out;
  }

  if (pendingBytesOf(static_cast<uint32_t>(key >> 16)) > limits_.maxPendingBytesPerSource) {
    drop(it);
    return std::nullopt;
  }
  while (pendingBytes_ > limits_.maxPendingBytes && !age_.empty()) drop(table_.find(age_.front()));
  return std::nullopt;
}

}  // namespace velorand
