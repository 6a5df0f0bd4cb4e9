// Fragments to the CoT group come from anyone on the mesh: reassembly must never crash, never
// hold more than its byte cap, and only hand on datagrams whose header agrees with their size.
// Input: records of [1 byte time step][2 bytes length][packet].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cot/ipv4_reassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t cap = 64 << 10;
  velorand::Ipv4Reassembler r({.timeout = std::chrono::seconds(30), .maxPendingBytes = cap});
  velorand::MonoTime now = velorand::MonoTime(std::chrono::seconds(1000));
  size_t pos = 0;
  while (pos + 3 <= size) {
    now = now + std::chrono::seconds(data[pos] % 16);
    size_t len = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    auto out = r.add(std::string_view(reinterpret_cast<const char*>(data + pos), len), now);
    pos += len;
    if (out) {
      if (out->size() < 20 || out->size() > 65535) std::abort();
      size_t total = (size_t{static_cast<uint8_t>((*out)[2])} << 8) | static_cast<uint8_t>((*out)[3]);
      if (total != out->size()) std::abort();
    }
    if (r.pendingBytes() > cap) std::abort();
  }
  return 0;
}
