// The two paths of the agent that do the most floating-point work on a router, run a fixed
// number of times: received discovery datagrams (JSON numbers, positions, rates: decode, rate,
// offer to the registry) and the stream list that /api/streams answers with (every record
// encoded, positions and times among it). bench/float_cost.sh runs it under qemu and counts the
// guest instructions spent in the soft-float routines; the figures it prints itself are
// wall-clock times for a plain comparison of two builds.
//
//   float_cost [datagrams [lists]]     (defaults 2000 and 20)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "media/mediamtx_controller.h"
#include "mesh/discovery_engine.h"
#include "mesh/mesh_watcher.h"
#include "registry/stream.h"
#include "registry/stream_registry.h"

namespace velorand {
namespace {

constexpr int kStreams = 200;

// What 200 streams of 20 holders look like on the air: each datagram names its holder by its
// address, so rating it needs no originator table.
std::vector<std::string> datagrams() {
  std::vector<std::string> out;
  for (int i = 0; i < kStreams; ++i) {
    Stream s;
    s.id = "cam-" + std::to_string(i);
    s.sourceNode = "10.41.0." + std::to_string(10 + i % 20);
    s.status = "ready";
    s.lastSeen = Time::fromUnix(1700000000 + i, 123456789, 3600);
    s.lat = 37.774929 + i * 1e-4;
    s.lon = -122.419416 - i * 1e-4;
    out.push_back(streamToJSON(s));
  }
  return out;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run(int rounds, int lists) {
  StreamRegistry registry;
  MediaMTXController mtx;
  MeshWatcher watcher(MeshWatcherOptions{.batctlPath = "/nonexistent"});
  DiscoveryEngine engine(registry, mtx, watcher, DiscoveryOptions{.nodeName = "bench", .mock = true});
  const auto grams = datagrams();

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    const std::string& g = grams[static_cast<size_t>(i) % grams.size()];
    engine.handleDatagram(g, "10.41.0." + std::to_string(10 + i % kStreams % 20));
  }
  const double datagramSeconds = secondsSince(t0);
  if (registry.size() != static_cast<size_t>(std::min(rounds, kStreams))) {
    std::fprintf(stderr, "datagrams were not stored: %zu records\n", registry.size());
    return 1;
  }

  size_t bytes = 0;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < lists; ++i) {
    JSONWriter j;
    j.beginArray();
    registry.forEach([&](const Stream& s) { writeStream(j, s); });
    j.endArray();
    bytes += j.take().size();
  }
  const double listSeconds = secondsSince(t0);
  std::printf("datagrams %d: %.1f us each\n", rounds, datagramSeconds * 1e6 / rounds);
  std::printf("stream lists %d of %zu records (%zu bytes): %.1f us each\n", lists, registry.size(),
              lists ? bytes / static_cast<size_t>(lists) : 0, lists ? listSeconds * 1e6 / lists : 0);
  return 0;
}

}  // namespace
}  // namespace velorand

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int lists = argc > 2 ? std::atoi(argv[2]) : 20;
  if (rounds <= 0 || lists < 0) {
    std::fprintf(stderr, "usage: %s [datagrams [lists]]\n", argv[0]);
    return 2;
  }
  return velorand::run(rounds, lists);
}
