// Per-message costs on the gossip receive path: the Noise transport, the GossipSub RPC decode
// with its StrictSign check, and opening a sealed CoT envelope.
#include <benchmark/benchmark.h>

#include "cot/cot_gossip_bridge.h"
#include "crypto/encoding.h"
#include "p2p/gossipsub_rpc.h"
#include "p2p/noise.h"

namespace {

using namespace velorand;
using namespace velorand::p2p;

const std::string kCot =
    R"(<event version="2.0" uid="ANDROID-1" type="a-f-G-U-C" how="m-g" time="2024-01-01T00:00:00Z"><point lat="1" lon="2" hae="0" ce="9" le="9"/><detail><contact callsign="ALPHA"/></detail></event>)";

void BM_NoiseTransportRoundTrip(benchmark::State& st) {
  std::array<uint8_t, 32> k{};
  k.fill(7);
  NoiseCipherState enc, dec;
  enc.setKey(k);
  dec.setKey(k);
  Bytes msg(static_cast<size_t>(st.range(0)), 0x42);
  for (auto _ : st) {
    auto ct = enc.encrypt({}, msg);
    auto pt = dec.decrypt({}, *ct);
    benchmark::DoNotOptimize(pt);
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_NoiseTransportRoundTrip)->Arg(512)->Arg(16 * 1024);

void BM_GossipRpcDecodeAndVerify(benchmark::State& st) {
  auto id = *Ed25519Identity::generate();
  RpcMessage m;
  m.data.assign(kCot.begin(), kCot.end());
  m.topic = "/velorand/cot/abc";
  (void)signGossipMessage(m, id, 1);
  GossipRpc rpc;
  rpc.messages.push_back(m);
  auto wire = encodeGossipRpc(rpc);
  for (auto _ : st) {
    auto r = decodeGossipRpc(wire);
    auto author = verifyStrictSign(r->messages[0]);
    benchmark::DoNotOptimize(author);
  }
}
BENCHMARK(BM_GossipRpcDecodeAndVerify);

void BM_DecodeCotEnvelope(benchmark::State& st) {
  auto key = *NetworkKeyGCM("net", "pass");
  auto sealed = toJson(cotEnvelope{"12D3KooWOrigin", *EncryptPayloadGCM(kCot, key)});
  for (auto _ : st) {
    auto r = decodeCotEnvelope(asBytes(sealed), key);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeCotEnvelope);

}  // namespace
