// The cost of handing one received RTP packet to every viewer of a stream through the shared
// track: to 1, 5 and 20 real peer connections (each copies the packet, rewrites payload type
// and SSRC and queues it into its own pipeline), and what each such connection costs in
// resident memory and threads. The connections are not negotiated with a remote peer, so
// the figures leave out DTLS set-up and SRTP encryption on the wire.
#include <chrono>
#include <fstream>
#include <stop_token>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "webrtc/peer_connection.h"
#include "webrtc/rtp_track.h"

namespace velorand {
namespace {

// A VP8 RTP packet of about the size a 320x240 stream sends, with one header extension.
std::vector<uint8_t> samplePacket() {
  std::vector<uint8_t> p(1100, 0xAB);
  p[0] = 0x90;  // version 2, extension present
  p[1] = 111;
  p[2] = 0x12;
  p[3] = 0x34;
  for (int i = 4; i < 12; ++i) p[i] = static_cast<uint8_t>(i);
  p[12] = 0xBE;
  p[13] = 0xDE;
  p[14] = 0x00;
  p[15] = 0x01;  // one 32-bit word of extension
  return p;
}

long statusField(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  return -1;
}

std::shared_ptr<WebRTCEngine> engineOrSkip(benchmark::State& state) {
  static auto engine = WebRTCEngine::create();
  if (!engine) {
    state.SkipWithError(engine.error().text.c_str());
    return nullptr;
  }
  return *engine;
}

// A viewer connection sending track; null (and the benchmark skipped) when it cannot be made.
std::unique_ptr<PeerConnection> viewerOf(benchmark::State& state, const std::shared_ptr<WebRTCEngine>& engine,
                                         const std::shared_ptr<RTPTrack>& track) {
  auto pc = PeerConnection::create(engine, {});
  if (!pc) {
    state.SkipWithError(pc.error().text.c_str());
    return nullptr;
  }
  if (auto r = (*pc)->addTrack(track); !r) {
    state.SkipWithError(r.error().text.c_str());
    return nullptr;
  }
  return std::move(*pc);
}

void BM_ForwardToViewers(benchmark::State& state) {
  auto engine = engineOrSkip(state);
  if (!engine) return;
  const auto viewers = static_cast<int>(state.range(0));
  auto track = std::make_shared<RTPTrack>("video", "vr-bench", RTPCodec{});
  std::vector<std::unique_ptr<PeerConnection>> pcs;
  for (int i = 0; i < viewers; ++i) {
    auto pc = viewerOf(state, engine, track);
    if (!pc) return;
    pcs.push_back(std::move(pc));
  }

  auto packet = samplePacket();
  uint16_t seq = 0;
  for (auto _ : state) {
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    ++seq;
    auto r = track->writeRTP(packet);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["viewer_packets_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * viewers, benchmark::Counter::kIsRate);
  for (auto& pc : pcs) pc->close();
}
BENCHMARK(BM_ForwardToViewers)->Arg(1)->Arg(5)->Arg(20)->UseRealTime();

// Waits (bounded) until the thread count stops falling, so connections closed by an earlier
// run have given their threads back before a baseline is taken.
void settleThreads() {
  long last = statusField("Threads");
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    long now = statusField("Threads");
    if (now >= last) return;
    last = now;
  }
}

// What one viewer connection costs once it has a local offer and its ICE agent has gathered:
// resident memory and threads, the mean over N connections.
void BM_ViewerFootprint(benchmark::State& state) {
  auto engine = engineOrSkip(state);
  if (!engine) return;
  const auto viewers = static_cast<int>(state.range(0));
  auto track = std::make_shared<RTPTrack>("video", "vr-bench", RTPCodec{});
  for (auto _ : state) {
    state.PauseTiming();
    settleThreads();
    const long rssBefore = statusField("VmRSS");
    const long threadsBefore = statusField("Threads");
    state.ResumeTiming();
    std::vector<std::unique_ptr<PeerConnection>> pcs;
    for (int i = 0; i < viewers; ++i) {
      auto pc = viewerOf(state, engine, track);
      if (!pc) return;
      auto offer = pc->createOffer();
      if (!offer || !pc->setLocalDescription("offer", *offer) ||
          !pc->waitGatheringComplete(std::stop_token(), std::chrono::seconds(10))) {
        state.SkipWithError("offer or gathering failed");
        return;
      }
      pcs.push_back(std::move(pc));
    }
    state.PauseTiming();
    state.counters["rss_kb_per_viewer"] = static_cast<double>(statusField("VmRSS") - rssBefore) / viewers;
    state.counters["threads_per_viewer"] = static_cast<double>(statusField("Threads") - threadsBefore) / viewers;
    for (auto& pc : pcs) pc->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ViewerFootprint)->Arg(1)->Arg(5)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

// The track's own share: the fan-out with receivers that only rewrite into a buffer.
void BM_FanOutRewriteOnly(benchmark::State& state) {
  const auto viewers = static_cast<int>(state.range(0));
  RTPTrack track("video", "vr-bench", RTPCodec{});
  std::vector<std::vector<uint8_t>> out(viewers, std::vector<uint8_t>(1500));
  for (int i = 0; i < viewers; ++i) {
    track.attach([&buf = out[i], i](std::span<const uint8_t> p) {
      std::copy(p.begin(), p.end(), buf.begin());
      benchmark::DoNotOptimize(rewriteRTPInPlace(std::span<uint8_t>(buf.data(), p.size()), 96, 1000u + i));
    });
  }
  auto packet = samplePacket();
  for (auto _ : state) {
    auto r = track.writeRTP(packet);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FanOutRewriteOnly)->Arg(1)->Arg(5)->Arg(20);

}  // namespace
}  // namespace velorand
