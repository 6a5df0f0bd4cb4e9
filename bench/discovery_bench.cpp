// Cost of one received discovery datagram. Rating a datagram whose holder is named by a MAC or
// a node name needs the originator table, so the receive path is measured three ways: without
// the table (decode + rate + offer), reading the table for every datagram, and with the
// watcher's shared reading (at most one batctl run a second); the batctl-like child process
// itself is measured against /bin/true in the same run, so costs read as ratios to the
// cheapest spawn.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "media/mediamtx_controller.h"
#include "mesh/discovery_engine.h"
#include "mesh/mesh_watcher.h"
#include "registry/stream_registry.h"

namespace velorand {
namespace {

// A scratch directory with an originator table of a 30-node mesh and a batctl stand-in that
// prints it; removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "velorand-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir_ = templ;
    std::ofstream table(this->table());
    table << "[B.A.T.M.A.N. adv 2023.0, MainIF/MAC: wlan0/aa:bb:cc:dd:ee:00 (bat0/aa:bb:cc:dd:ee:ff BATMAN_IV)]\n"
             "   Originator        last-seen (#/255) Nexthop           [outgoingIF]\n";
    char line[128];
    for (int i = 1; i <= 30; ++i) {
      std::snprintf(line, sizeof line, " * aa:bb:cc:dd:ee:%02x    0.%03ds   (%3d) aa:bb:cc:dd:ee:%02x [     wlan0]\n", i,
                    i * 30, 255 - i * 5, 1 + i % 4);
      table << line;
    }
    table.close();
    std::ofstream(batctl()) << "#!/bin/sh\nexec /bin/cat '" << this->table() << "'\n";
    ::chmod(batctl().c_str(), 0755);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string table() const { return (dir_ / "originators.txt").string(); }
  std::string batctl() const { return (dir_ / "batctl").string(); }

 private:
  std::filesystem::path dir_;
};

const Scratch& scratch() {
  static Scratch s;
  return s;
}

// Datagrams for `ids` distinct streams of one holder, as a node holding that many sends them.
// keyedByIP: the holder is named by its address, which rates without asking batctl.
std::vector<std::string> datagrams(int ids, bool keyedByIP) {
  std::vector<std::string> out;
  for (int i = 0; i < ids; ++i) {
    Stream s;
    s.id = "cam-" + std::to_string(i);
    s.sourceNode = keyedByIP ? "10.41.0.7" : "node-7";
    if (!keyedByIP) s.sourceMAC = "aa:bb:cc:dd:ee:07";
    s.status = "ready";
    s.lastSeen = Time::fromUnix(1700000000, 123456789, 3600);
    s.lat = 37.774929;
    s.lon = -122.419416;
    out.push_back(streamToJSON(s));
  }
  return out;
}

void receive(benchmark::State& state, bool keyedByIP, Duration tableMaxAge = std::chrono::seconds(1)) {
  StreamRegistry registry;
  MediaMTXController mtx;
  MeshWatcher watcher(MeshWatcherOptions{.batctlPath = scratch().batctl(), .tableMaxAge = tableMaxAge});
  DiscoveryEngine engine(registry, mtx, watcher, DiscoveryOptions{.nodeName = "bench", .mock = true});
  const auto grams = datagrams(static_cast<int>(state.range(0)), keyedByIP);
  const std::string sender = "10.41.0.7";
  size_t i = 0;
  for (auto _ : state) {
    engine.handleDatagram(grams[i], sender);
    if (++i == grams.size()) i = 0;
  }
  const size_t offered = std::min<size_t>(grams.size(), static_cast<size_t>(state.iterations()));
  if (registry.size() != offered) state.SkipWithError("datagrams were not stored");
}

// Decode + rate + offer, no child process: the holder is named by its IP address.
void BM_HandleDatagramNoBatctl(benchmark::State& state) { receive(state, true); }
BENCHMARK(BM_HandleDatagramNoBatctl)->Arg(1)->Arg(200);

// The whole receive path of a datagram naming its holder by MAC, with one batctl-like run for
// each datagram (as before the table was shared).
void BM_HandleDatagramBatctlEach(benchmark::State& state) { receive(state, false, Duration::zero()); }
BENCHMARK(BM_HandleDatagramBatctlEach)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with the table read at most once a second and shared by the datagrams in between.
void BM_HandleDatagramBatctlShared(benchmark::State& state) { receive(state, false); }
BENCHMARK(BM_HandleDatagramBatctlShared)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void spawn(benchmark::State& state, const std::vector<std::string>& argv) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = runProcess(argv, RunOptions{.timeout = std::chrono::seconds(10)});
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
    bytes += r->output.size();
  }
  state.counters["out_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

// A mesh of `nodes` nodes as one of them hears it: the originator table batctl prints there (a
// best route to every other node, and the direct link beside it for every second one), and
// the datagrams every other node sends in one announcement round (a beacon and two streams,
// each naming its holder by MAC). Rating a datagram then costs what that mesh size costs.
struct Mesh {
  std::string table;
  std::vector<std::pair<std::string, std::string>> grams;  // datagram, sender address

  explicit Mesh(int nodes) {
    auto mac = [](int i) {
      char b[32];
      std::snprintf(b, sizeof b, "02:76:72:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
      return std::string(b);
    };
    table = "[B.A.T.M.A.N. adv 2023.0, MainIF/MAC: mesh0/" + mac(0) + " (bat0/" + mac(0) +
            " BATMAN_IV)]\n   Originator        last-seen (#/255) Nexthop           [outgoingIF]\n";
    char line[160];
    for (int i = 1; i < nodes; ++i) {
      std::snprintf(line, sizeof line, " * %s  0.%03ds   (%3d) %s [     mesh0]\n", mac(i).c_str(), i % 1000,
                    255 - i % 200, mac(1 + i % 7).c_str());
      table += line;
      if (i % 2 == 0) {
        std::snprintf(line, sizeof line, "   %s  0.%03ds   (%3d) %s [     mesh0]\n", mac(i).c_str(), i % 1000,
                      120 - i % 100, mac(i).c_str());
        table += line;
      }
    }
    for (int i = 1; i < nodes; ++i) {
      const std::string name = "node" + std::to_string(i);
      for (const std::string& id : {"node:" + name, name + "-cam", name + "-cam2"}) {
        Stream s;
        s.id = id;
        s.sourceNode = name;
        s.sourceMAC = mac(i);
        s.lastSeen = Time::fromUnix(1700000000, 123456789, 3600);
        s.lat = 47.376;
        s.lon = 8.541;
        grams.emplace_back(streamToJSON(s), "10.77." + std::to_string(i >> 8) + "." + std::to_string(i & 0xff));
      }
    }
  }
};

// One datagram heard in a mesh of state.range(0) nodes, the originator table already read (its
// reading, once a second, is the child process measured below): what grows with the mesh here
// is paid 3 (n - 1) times every announcement interval.
void BM_HandleDatagramInMesh(benchmark::State& state) {
  const Mesh mesh(static_cast<int>(state.range(0)));
  auto run = [&](const std::vector<std::string>&, const RunOptions&, RunResult*) -> Result<RunResult> {
    return RunResult{.output = mesh.table};
  };
  Env env = Env::system();
  env.run = run;
  StreamRegistry registry;
  MediaMTXController mtx;
  MeshWatcher watcher(MeshWatcherOptions{.batctlPath = "batctl", .tableMaxAge = std::chrono::hours(1), .env = &env});
  DiscoveryEngine engine(registry, mtx, watcher, DiscoveryOptions{.nodeName = "bench", .mock = true});
  size_t i = 0;
  for (auto _ : state) {
    const auto& [gram, sender] = mesh.grams[i];
    engine.handleDatagram(gram, sender);
    if (++i == mesh.grams.size()) i = 0;
  }
  if (registry.size() != std::min<size_t>(mesh.grams.size(), static_cast<size_t>(state.iterations())))
    state.SkipWithError("datagrams were not stored");
}
BENCHMARK(BM_HandleDatagramInMesh)->Arg(12)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

// Baseline: the cheapest child there is.
void BM_RunProcessTrue(benchmark::State& state) { spawn(state, {"/bin/true"}); }
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One small binary printing an originator table: the closest stand-in for batctl itself.
void BM_RunProcessCatTable(benchmark::State& state) { spawn(state, {"/bin/cat", scratch().table()}); }
BENCHMARK(BM_RunProcessCatTable)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The shell-script batctl of the tests and of the stand-in above (sh, then cat).
void BM_RunProcessScriptBatctl(benchmark::State& state) { spawn(state, {scratch().batctl(), "o"}); }
BENCHMARK(BM_RunProcessScriptBatctl)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velorand
