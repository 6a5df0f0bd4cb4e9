// The last hour of the node's mesh and power, for the dashboard's charts: a fixed ring of
// samples taken every interval (TQ towards each originator, own battery, streams held, cloud
// viewers). Everything lives in memory of a size fixed at construction, so a router running
// for months holds exactly as much as one that just started, and nothing is written to flash.
//
// Originators get one of kMaxOriginators slots; a new one takes the slot of the originator
// seen least recently, and the samples forget that slot's old values, so an answer never
// names more than kMaxOriginators originators.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace velorand {

// One reading, as the sampler gathers it.
struct HistoryReading {
  struct Link {
    std::string mac;
    int64_t tq = 0;
  };
  std::vector<Link> links;             // TQ towards each originator
  std::optional<int64_t> batteryPercent;  // nullopt: no battery reading yet
  std::optional<double> batteryVoltage;
  int64_t streams = 0;  // streams this node holds
  int64_t viewers = 0;  // cloud viewers watching them
};

class MeshHistory {
 public:
  static constexpr size_t kMaxOriginators = 64;
  static constexpr size_t kMaxMACBytes = 17;  // aa:bb:cc:dd:ee:ff; longer names are not kept
  static constexpr Duration kDefaultInterval = std::chrono::seconds(10);
  static constexpr size_t kDefaultCapacity = 360;  // an hour at the default interval
  // What an instance holds at the default capacity, itself included (see heldBytes); the
  // README states it.
  static constexpr size_t kMaxHeldBytesAtDefault = 40 << 10;

  explicit MeshHistory(const Clock& clock, Duration interval = kDefaultInterval, size_t capacity = kDefaultCapacity);
  MeshHistory(const MeshHistory&) = delete;
  MeshHistory& operator=(const MeshHistory&) = delete;

  // Stores one reading stamped with the monotonic clock, over the oldest when the ring is full.
  void record(const HistoryReading& reading);
  // Takes a reading from read once per interval until the stop signal, the first at once.
  void run(std::stop_token st, const std::function<HistoryReading()>& read);

  // {"intervalSeconds":..,"capacity":..,"samples":[..]}: oldest sample first, ages against the
  // monotonic clock now. The ring is copied under the lock and written outside it.
  std::string toJSON() const;

  // The bytes this instance holds, itself and its heap blocks: fixed at construction.
  size_t heldBytes() const;
  size_t size() const;

 private:
  struct Sample {
    MonoTime at{};
    double batteryVoltage = 0;
    uint64_t present = 0;  // bit i: slot i has a TQ in this sample
    int16_t batteryPercent = -1;  // -1: unknown (voltage is then unknown too)
    bool voltageKnown = false;
    uint16_t streams = 0;
    uint16_t viewers = 0;
    std::array<uint8_t, kMaxOriginators> tq{};
  };
  struct Slot {
    std::array<char, kMaxMACBytes> mac{};
    uint8_t macLen = 0;  // 0: free
    uint64_t lastSeen = 0;  // the sequence number of the last sample naming it
    std::string_view name() const { return {mac.data(), macLen}; }
  };
  static_assert(kMaxOriginators <= 64, "one presence bit per slot in a 64-bit word");

  // The slot of mac, taking the least recently seen one when it has none; -1 when every slot
  // is already named in the sample being recorded.
  int slotFor(std::string_view mac);

  const Clock& clock_;
  const Duration interval_;
  mutable std::mutex mu_;
  std::vector<Sample> ring_;  // capacity fixed at construction
  size_t next_ = 0;           // where the next sample goes
  size_t count_ = 0;
  uint64_t seq_ = 0;          // samples recorded so far
  std::array<Slot, kMaxOriginators> slots_{};
};

}  // namespace velorand
