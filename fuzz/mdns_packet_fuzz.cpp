// The mDNS packet parser and the peer extraction from responses on arbitrary bytes.
#include <cstdint>

#include "p2p/mdns_discovery.h"

using namespace velorand::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = parseMDNSMessage(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  (void)mdnsPeerFromResponse(*m, "velorand-cot-mdns.local", "self");
  for (const auto& q : m->questions) {
    auto query = encodeMDNSQuery(q.name);
    if (query) (void)parseMDNSMessage(*query);
  }
  return 0;
}
