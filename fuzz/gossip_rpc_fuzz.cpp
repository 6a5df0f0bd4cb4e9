// The GossipSub RPC decoder and StrictSign checks on arbitrary bytes.
#include <cstdint>

#include "p2p/gossipsub_rpc.h"

using namespace velorand::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rpc = decodeGossipRPC(std::span<const uint8_t>(data, size));
  if (!rpc) return 0;
  for (const auto& m : rpc->messages) {
    (void)verifyStrictSign(m);
    (void)gossipMessageID(m);
  }
  (void)encodeGossipRPC(*rpc);
  return 0;
}
