// Hot paths of the stream registry: the discovery datagram codec and offers under contention.
#include <benchmark/benchmark.h>

#include "registry/stream.h"
#include "registry/stream_registry.h"

namespace velorand {
namespace {

Stream sample() {
  Stream s;
  s.id = "cam-north-gate";
  s.sourceNode = "node-7";
  s.sourceMAC = "aa:bb:cc:dd:ee:07";
  s.sourceIP = "10.41.0.7";
  s.status = "ready";
  s.tq = 213;
  s.lastSeen = Time::fromUnix(1700000000, 123456789, 3600);
  s.lat = 37.774929;
  s.lon = -122.419416;
  return s;
}

void BM_StreamEncode(benchmark::State& state) {
  Stream s = sample();
  for (auto _ : state) benchmark::DoNotOptimize(streamToJSON(s));
}
BENCHMARK(BM_StreamEncode);

void BM_StreamDecode(benchmark::State& state) {
  std::string json = streamToJSON(sample());
  for (auto _ : state) benchmark::DoNotOptimize(streamFromJSON(json));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_StreamDecode);

// Two threads offering records for a small set of ids, as discovery and the API do.
void BM_AddOrUpdateContended(benchmark::State& state) {
  static StreamRegistry reg;  // shared by the threads of one run
  Stream base = sample();
  base.sourceNode = "node-" + std::to_string(state.thread_index());
  int i = 0;
  for (auto _ : state) {
    Stream s = base;
    s.id = "cam" + std::to_string(i++ % 32);
    reg.addOrUpdate(std::move(s));
  }
}
BENCHMARK(BM_AddOrUpdateContended)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace velorand
