/*
 * Keeps samples in a fixed ring and originator names in a separate slot table, and writes both as
 * JSON. A sample holds TQ values by slot index without names: record finds the index through
 * slotFor, and toJSON puts the names back. Both work on state guarded by mu_, which slotFor
 * expects its caller to hold.
 */
#include "telemetry/mesh_history.h"

#include <algorithm>

#include "base/json_writer.h"
#include "base/periodic.h"

namespace velorand {

namespace {

// Clamping before the cast turns 70000 into 65535; the cast alone would wrap it to 4464.
uint16_t clampCount(int64_t n) { return static_cast<uint16_t>(std::clamp<int64_t>(n, 0, UINT16_MAX)); }

}  // namespace

MeshHistory::MeshHistory(const Clock& clock, Duration interval, size_t capacity)
    : clock_(clock), interval_(interval > Duration::zero() ? interval : kDefaultInterval) {
  // At least one entry, since record and toJSON take remainders by the ring's size.
  ring_.resize(std::max<size_t>(capacity, 1));
}

// The scan goes on past a free slot because the name may still sit in a later one. The name must
// be 1 to kMaxMACBytes long, which record checks: the copy has no bound of its own, and length 0
// marks a free slot.
int MeshHistory::slotFor(std::string_view mac) {
  int free = -1, oldest = -1;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.macLen == 0) {
      if (free < 0) free = static_cast<int>(i);
      continue;
    }
    if (s.name() == mac) return static_cast<int>(i);
    // Slots already named in the current sample are passed over, so a reading cannot evict its own
    // links.
    if (s.lastSeen != seq_ && (oldest < 0 || s.lastSeen < slots_[static_cast<size_t>(oldest)].lastSeen))
      oldest = static_cast<int>(i);
  }
  const int taken = free >= 0 ? free : oldest;
  if (taken < 0) return -1;
  Slot& s = slots_[static_cast<size_t>(taken)];
  std::copy(mac.begin(), mac.end(), s.mac.begin());
  s.macLen = static_cast<uint8_t>(mac.size());
  // The slot's old values belong to the originator it named before.
  const uint64_t keep = ~(uint64_t{1} << taken);
  for (Sample& old : ring_) old.present &= keep;
  // lastSeen still holds the previous owner's number here; record overwrites it before the next
  // lookup.
  return taken;
}

void MeshHistory::record(const HistoryReading& reading) {
  Sample s;
  s.at = clock_.monotonic();
  // A voltage without a percentage is dropped, which keeps the rule that an unknown percentage
  // means an unknown voltage.
  if (reading.batteryPercent) {
    s.batteryPercent = static_cast<int16_t>(std::clamp<int64_t>(*reading.batteryPercent, 0, 100));
    if (reading.batteryVoltage) {
      s.batteryVoltage = *reading.batteryVoltage;
      s.voltageKnown = true;
    }
  }
  s.streams = clampCount(reading.streams);
  s.viewers = clampCount(reading.viewers);

  std::lock_guard l(mu_);
  // Must come before the lookups, because slotFor recognises this reading's slots by the new
  // number.
  ++seq_;
  for (const auto& link : reading.links) {
    if (link.mac.empty() || link.mac.size() > kMaxMACBytes) continue;
    const int i = slotFor(link.mac);
    if (i < 0) break;  // more originators in one reading than slots: the rest go unrecorded
    slots_[static_cast<size_t>(i)].lastSeen = seq_;
    s.present |= uint64_t{1} << i;
    // A name repeated within one reading finds the same slot again, so its last TQ stays.
    s.tq[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp<int64_t>(link.tq, 0, 255));
  }
  ring_[next_] = s;
  next_ = (next_ + 1) % ring_.size();
  count_ = std::min(count_ + 1, ring_.size());
}

void MeshHistory::run(std::stop_token st, const std::function<HistoryReading()>& read) {
  record(read());
  runPeriodic(st, interval_, [&] { record(read()); });
}

size_t MeshHistory::size() const {
  std::lock_guard l(mu_);
  return count_;
}

size_t MeshHistory::heldBytes() const {
  std::lock_guard l(mu_);
  return sizeof(*this) + ring_.capacity() * sizeof(Sample);
}

std::string MeshHistory::toJSON() const {
  std::vector<Sample> ring;
  std::array<Slot, kMaxOriginators> slots;
  size_t first = 0, count = 0;
  {
    std::lock_guard l(mu_);
    ring = ring_;
    slots = slots_;
    count = count_;
    // Index of the oldest sample. With capacity 3, five records leave next_ at 2 and count_ at 3,
    // giving (2+3-3)%3 = 2; two records give (2+3-2)%3 = 0. Adding the size first keeps the
    // unsigned subtraction from wrapping.
    first = (next_ + ring_.size() - count_) % ring_.size();
  }
  // Read after the copy, so no copied sample is stamped later than now.
  const MonoTime now = clock_.monotonic();
  JSONWriter w;
  w.beginObject();
  w.field("intervalSeconds", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(interval_).count()));
  w.field("capacity", static_cast<int64_t>(ring_.size()));
  w.key("samples").beginArray();
  // The slots in the order of their names, for map-built objects in ascending key order; an
  // insertion sort, whose code is a fraction of std::sort's.
  std::array<uint8_t, kMaxOriginators> order;
  size_t named = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].macLen == 0) continue;
    size_t k = named++;
    for (; k > 0 && slots[order[k - 1]].name() > slots[i].name(); --k) order[k] = order[k - 1];
    order[k] = static_cast<uint8_t>(i);
  }
  for (size_t n = 0; n < count; ++n) {
    const Sample& s = ring[(first + n) % ring.size()];
    w.beginObject();
    w.field("agoSeconds", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - s.at).count()));
    if (s.batteryPercent >= 0)
      w.field("batteryPercent", static_cast<int64_t>(s.batteryPercent));
    else
      w.key("batteryPercent").null();
    if (s.voltageKnown)
      w.field("batteryVoltage", s.batteryVoltage);
    else
      w.key("batteryVoltage").null();
    w.field("streams", static_cast<int64_t>(s.streams));
    w.field("viewers", static_cast<int64_t>(s.viewers));
    w.key("tq").beginObject();
    for (size_t k = 0; k < named; ++k)
      if (const size_t i = order[k]; s.present & (uint64_t{1} << i)) w.field(slots[i].name(), static_cast<int64_t>(s.tq[i]));
    w.endObject();
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

}  // namespace velorand
