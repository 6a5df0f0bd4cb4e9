// The cloud egress's hot paths: building, signing and sealing the catalog, and how many frames
// the signalling client writes per second to a service on loopback.
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "cloud/mesh_tuning.h"
#include "cloud/egress_catalog.h"
#include "cloud/signaling_socket.h"
#include "crypto/gcm_envelope.h"
#include "crypto/network_key.h"
#include "crypto/producer_identity.h"

namespace velorand {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// The first benchmark turns synthetic streams into a catalog, an advertise payload signed with a
// throwaway identity and a sealed envelope. All three steps run inside the timed loop, while key
// derivation and the key file stay outside it. The second dials SinkService, which takes one
// connection on a thread of its own, and times text writes into it. Setup failures are reported
// through SkipWithError before either loop starts.
std::vector<Stream> streams(int n, Time now, MonoTime seen) {
  std::vector<Stream> out;
  for (int i = 0; i < n; ++i) {
    Stream s;
    s.id = "cam-" + std::to_string(i);
    s.sourceNode = "node-" + std::to_string(i % 7);
    s.sourceIP = "10.41.0." + std::to_string(i % 250);
    // Quality runs from 100 to 254 and then wraps, so cam-155 has 100 again.
    s.tq = 100 + i % 155;
    s.lastSeen = now;
    s.seenMono = seen;
    out.push_back(std::move(s));
  }
  return out;
}

void BM_CatalogBuildSignSeal(benchmark::State& state) {
  auto keyFile = std::filesystem::temp_directory_path() / "velorand-bench-producer.key";
  // A key file left by an interrupted run would be loaded instead of a new identity being made.
  std::filesystem::remove(keyFile);
  auto identity = loadOrCreateProducerIdentity(keyFile.string());
  auto key = networkKeyGCM("ops", "bench-password");
  if (!identity || !key) {
    state.SkipWithError("identity or key unavailable");
    return;
  }
  const Time now = Time::fromUnix(1700000000, 0);
  const MonoTime seen = MonoTime(std::chrono::hours(1));
  const auto list = streams(static_cast<int>(state.range(0)), now, seen);
  const MeshTuning tuning;
  for (auto _ : state) {
    auto catalog = buildEgressCatalog(list, tuning, true, seen);
    auto payload = buildAdvertisePayload("peer-1", catalog, &*identity, unixMillis(now));
    benchmark::DoNotOptimize(encryptPayloadGCM(payload, *key));
  }
  // Items are streams, not catalogs: 50 iterations at Arg(1000) count as 50000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove(keyFile);
}
BENCHMARK(BM_CatalogBuildSignSeal)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A WebSocket service on loopback that reads and drops every frame.
class SinkService {
 public:
  // Port 0 lets the kernel pick a free port, which url() reads back. The acceptor already listens
  // before the thread starts, so a dial can't come too early.
  SinkService() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      beast::websocket::stream<tcp::socket> ws(std::move(sock));
      ws.accept(ec);
      beast::flat_buffer buf;
      while (!ec) {
        ws.read(buf, ec);
        // Each read appends to the buffer, so without this it would grow with every frame.
        buf.clear();
      }
    });
  }
  ~SinkService() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void BM_SignalingWrite(benchmark::State& state) {
  SinkService service;
  // Declared after service and so destroyed before it. Once the connection is closed, the
  // service's read fails, its loop ends and the join in its destructor can return.
  auto sock = SignalingSocket::dial(service.url(), SignalingDialOptions{});
  if (!sock) {
    state.SkipWithError(sock.error().text.c_str());
    return;
  }
  const std::string frame(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!(*sock)->writeText(frame)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  (void)(*sock)->close();
}
// Rates use wall-clock time, because CPU time would leave out any wait on the socket.
BENCHMARK(BM_SignalingWrite)->Arg(256)->Arg(4096)->UseRealTime();

}  // namespace
}  // namespace velorand
