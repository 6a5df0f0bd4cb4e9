// Per-message costs on the gossip receive path: the Noise transport, the GossipSub RPC decode
// with its StrictSign check, and opening a sealed CoT envelope; then end-to-end delivery from a
// js-libp2p publisher to our sink next to a js-libp2p subscriber, and the agent's added memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/subprocess.h"

#include "cot_gossip/cot_gossip_bridge.h"
#include "cot_gossip/js_gossip_peer_test_util.h"
#include "crypto/encoding.h"
#include "p2p/gossipsub_rpc.h"
#include "p2p/noise.h"

namespace {

using namespace velorand;
using namespace velorand::p2p;

// The first three benchmarks each time one in-process step on fixed input. The last two start real
// processes, run a single iteration and report through counters instead of loop time. One matches
// the send and receive times of numbered events at two receivers; the other starts the agent with
// and without the bridge and subtracts the medians. ScratchDir holds the files of the child
// processes, so it is declared before them and outlives them, and waitFor puts a deadline on
// waiting for them.
const std::string kCot =
    R"(<event version="2.0" uid="ANDROID-1" type="a-f-G-U-C" how="m-g" time="2024-01-01T00:00:00Z"><point lat="1" lon="2" hae="0" ce="9" le="9"/><detail><contact callsign="ALPHA"/></detail></event>)";

void BM_NoiseTransportRoundTrip(benchmark::State& st) {
  std::array<uint8_t, 32> k{};
  k.fill(7);
  NoiseCipherState enc, dec;
  // Both states start from the same key, and each counts its own nonce. Every ciphertext must
  // therefore be decrypted once and in order, or the two counters drift apart and decryption
  // fails.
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

void BM_GossipRPCDecodeAndVerify(benchmark::State& st) {
  auto id = *Ed25519Identity::generate();
  RPCMessage m;
  m.data.assign(kCot.begin(), kCot.end());
  m.topic = "/velorand/cot/abc";
  (void)signGossipMessage(m, id, 1);
  GossipRPC rpc;
  rpc.messages.push_back(m);
  // Signing and encoding happen once out here, so the loop pays just for decoding and the
  // signature check. The wire form holds one message, which is why messages[0] is read below.
  auto wire = encodeGossipRPC(rpc);
  for (auto _ : st) {
    auto r = decodeGossipRPC(wire);
    auto author = verifyStrictSign(r->messages[0]);
    benchmark::DoNotOptimize(author);
  }
}
BENCHMARK(BM_GossipRPCDecodeAndVerify);

void BM_DecodeCotEnvelope(benchmark::State& st) {
  // Deriving the key is deliberately slow, and it stays outside the loop together with the
  // sealing.
  auto key = *networkKeyGCM("net", "pass");
  auto sealed = toJSON(CotEnvelope{"12D3KooWOrigin", *encryptPayloadGCM(kCot, key)});
  for (auto _ : st) {
    auto r = decodeCotEnvelope(asBytes(sealed), key);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeCotEnvelope);

}  // namespace

// ---- end to end on loopback: js-libp2p publishers, our sink, and the agent's memory -----------

namespace {

using testing::haveJs;
using testing::jsonArray;

// Milliseconds on the monotonic clock, the one node's process.hrtime reads.
double monoMs() {
  // On Linux this clock is shared by all processes, so a time taken here can be subtracted from
  // one reported by a node process.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Polls every 20 ms and tests the condition before the deadline, so it is tested at least once,
// and once more after the last sleep. False means that time ran out.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "p2p-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl is read only after the call. On failure the
    // path stays empty and the destructor removes nothing.
    path_ = ::mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// One peer.mjs process in the scratch directory.
class JsNode : public testing::JsGossipPeer {
 public:
  JsNode(const ScratchDir& dir, const std::string& name, const std::string& config)
      : JsGossipPeer(dir.path(), name, config) {}
};

// Takes the sorted value at index q * n, rounded down and held within the last element: 3 values
// at 0.5 give index 1, the middle one, and 200 values at 0.99 give index 198. The vector is a
// copy, so the caller's order survives.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct DeliveryFigures {
  size_t delivered = 0;
  double perSecond = 0, p50 = 0, p99 = 0;
};

// recv[i] is when message i arrived (0: never); sent[i] when its publish began.
DeliveryFigures figures(const std::vector<double>& sent, const std::vector<double>& recv) {
  DeliveryFigures f;
  std::vector<double> lat;
  double last = 0;
  for (size_t i = 0; i < recv.size(); ++i) {
    // A message needs both times to have a latency; a zero on either side leaves it out of the
    // delivered count.
    if (recv[i] == 0 || sent[i] == 0) continue;
    lat.push_back(recv[i] - sent[i]);
    last = std::max(last, recv[i]);
  }
  f.delivered = lat.size();
  if (lat.empty()) return f;
  double first = *std::min_element(sent.begin(), sent.end());
  // The times are in milliseconds: 200 messages over 2000 ms make 100 per second.
  f.perSecond = static_cast<double>(lat.size()) / ((last - first) / 1000.0);
  f.p50 = percentile(lat, 0.50);
  f.p99 = percentile(lat, 0.99);
  return f;
}

// One JS publisher sends N sealed events to our bridge (whose sink is a UDP
// socket here) and to a JS subscriber, both in its mesh: the two receivers see the same
// publishes, so their figures compare directly.
void BM_GossipJsPublisherToOurSinkAndToJsNode(benchmark::State& st) {
  std::string why;
  if (!haveJs(&why)) {
    st.SkipWithError(why.c_str());
    return;
  }
  const auto n = static_cast<size_t>(st.range(0));
  DeliveryFigures ours, js;
  for (auto _ : st) {
    std::stop_source stop;
    Fd sinkFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sinkFd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // bind was given port 0 and chose a free one; getsockname writes it back into sa, from which
    // the bridge's target address is built below. The socket thus exists before the bridge can
    // send to it.
    socklen_t len = sizeof sa;
    ::getsockname(sinkFd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    // Asks for 8 MiB so that a back-to-back burst can queue while the reader is busy. The kernel
    // may grant less, up to its own limit.
    int rcvbuf = 8 << 20;
    ::setsockopt(sinkFd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // A receive gives up after 200 ms, so the reader gets to see a stop request even when nothing
    // arrives.
    timeval tv{0, 200000};
    ::setsockopt(sinkFd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::vector<double> ourRecv(n, 0.0);
    std::atomic<size_t> ourCount{0};
    // The thread writes ourRecv without a lock, so the vector may be read only after the join;
    // just ourCount is polled meanwhile, hence the atomic. On an early return the jthread's
    // destructor requests the stop and joins, and the variables it refers to are declared before
    // it, so they are still alive.
    std::jthread reader([&](std::stop_token t) {
      std::vector<char> buf(65536);
      while (!t.stop_requested() && ourCount < n) {
        ssize_t got = ::recv(sinkFd.get(), buf.data(), buf.size(), 0);
        if (got <= 0) continue;
        // Taken before the text is searched, so parsing doesn't add to the latency.
        double now = monoMs();
        std::string_view text(buf.data(), static_cast<size_t>(got));
        auto at = text.find("uid=\"bench-");
        if (at == std::string_view::npos) continue;
        // 11 is the length of uid="bench- with its opening quote, so the digits up to the closing
        // quote remain: uid="bench-42" gives 42.
        auto num = parseDecimalInt(text.substr(at + 11, text.find('"', at + 11) - (at + 11)));
        // The number becomes an index into ourRecv, so anything outside 0 to n - 1 is dropped.
        if (!num || *num < 0 || static_cast<size_t>(*num) >= n) continue;
        auto i = static_cast<size_t>(*num);
        // Only the first arrival counts. A repeated event would otherwise raise ourCount and end
        // the loop before all n were seen.
        if (ourRecv[i] == 0) {
          ourRecv[i] = now;
          ++ourCount;
        }
      }
    });

    CotBridgeStartOptions o;
    o.defaultNetworkPassword = "default-pass";
    o.listenIP = "127.0.0.1";
    // The publisher is told the addresses to dial, so no discovery is needed.
    o.mdns = false;
    o.out = [](std::string_view) {};
    const std::string atak = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    auto node = startCotBridge(stop.get_token(), {.name = "net", .password = "pass", .atakAddr = atak}, o);
    if (!node) {
      st.SkipWithError(node.error().text.c_str());
      return;
    }
    // Same name and password as the bridge was started with; with another key it couldn't open the
    // envelopes.
    auto key = *networkKeyGCM("net", "pass");
    std::vector<std::string> sealed;
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < n; ++i) {
      std::string cot = fmt::format(
          R"(<event version="2.0" uid="bench-{}" type="a-f-G-U-C" how="m-g"><point lat="1" lon="2" hae="0" ce="9" le="9"/></event>)", i);
      sealed.push_back(toJSON(CotEnvelope{"js-bench", *encryptPayloadGCM(cot, key)}));
      // Our sink gets the opened event and finds the number in its uid, while the JS subscriber
      // reports the sealed text it received. This map leads from that text back to the number.
      index[sealed.back()] = i;
    }
    const auto topic = node->bridge->topicName();
    ScratchDir dir;
    JsNode sub(dir, "subscriber", R"({"topic":")" + topic + R"(","listen":"/ip4/127.0.0.1/tcp/0"})");
    // The publisher's dial list needs the subscriber's address, which is known only once it
    // reports ready.
    if (!waitFor([&] { return sub.find("ready").has_value(); }, std::chrono::seconds(30))) {
      st.SkipWithError("the JS subscriber did not start");
      return;
    }
    // peer.mjs lists its addresses with its /p2p/ id already on.
    auto subAddr = std::string(sub.find("ready")->at("ready").as_object().at("addrs").as_array().at(0).as_string());
    auto ourAddr = fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", node->host->port(), node->host->id().text());
    JsNode pub(dir, "publisher",
               R"({"topic":")" + topic + R"(","dial":[")" + ourAddr + R"(",")" + subAddr +
                   R"("],"waitPeers":2,"lingerMs":3000,"intervalMs":)" + std::to_string(st.range(1)) +
                   R"(,"messages":)" + jsonArray(sealed) + "}");
    // A timeout is no error here: whatever did arrive is evaluated, and losses show in the
    // delivered counters.
    waitFor([&] { return ourCount == n && sub.count("received") >= n; }, std::chrono::seconds(60));
    reader.request_stop();
    // After this join the reader no longer touches ourRecv, and figures may read it.
    reader.join();

    // Zero stands for "no time reported", which figures skips.
    std::vector<double> sent(n, 0.0), jsRecv(n, 0.0);
    for (auto& e : pub.events())
      if (e.contains("published") && e.at("published").is_int64()) {
        auto i = static_cast<size_t>(e.at("published").as_int64());
        if (i < n) sent[i] = e.at("t").to_number<double>();
      }
    for (auto& e : sub.events())
      if (e.contains("received")) {
        auto it = index.find(std::string(e.at("received").as_string()));
        // Keeps the first arrival, the same rule as the reader thread follows, so both receivers
        // are judged alike.
        if (it != index.end() && jsRecv[it->second] == 0) jsRecv[it->second] = e.at("t").to_number<double>();
      }
    ours = figures(sent, ourRecv);
    js = figures(sent, jsRecv);
    if (ours.delivered == 0 || js.delivered == 0) {
      // The scratch directory goes away on return, so the end of both outputs is copied into the
      // error message, up to 2000 characters of each.
      std::ifstream pin(dir.path() / "publisher.out"), sin(dir.path() / "subscriber.out");
      std::string p(std::istreambuf_iterator<char>(pin), {}), s(std::istreambuf_iterator<char>(sin), {});
      auto tail = [](const std::string& t) { return t.size() > 2000 ? t.substr(t.size() - 2000) : t; };
      st.SkipWithError(("no deliveries; publisher said:\n" + tail(p) + "\nsubscriber said:\n" + tail(s)).c_str());
      return;
    }
  }
  st.counters["ours_delivered"] = static_cast<double>(ours.delivered);
  st.counters["ours_msgs_per_s"] = ours.perSecond;
  st.counters["ours_p50_ms"] = ours.p50;
  st.counters["ours_p99_ms"] = ours.p99;
  st.counters["js_delivered"] = static_cast<double>(js.delivered);
  st.counters["js_msgs_per_s"] = js.perSecond;
  st.counters["js_p50_ms"] = js.p50;
  st.counters["js_p99_ms"] = js.p99;
}
// Args: messages, pause after each publish in ms. Back to back shows the rate each receiver
// keeps up with (latency is then mostly queueing); paced shows the latency of one event.
BENCHMARK(BM_GossipJsPublisherToOurSinkAndToJsNode)
    ->Args({1000, 0})
    ->Args({200, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The time limit keeps a stuck command from hanging the benchmark, and the combined capture keeps
// its error text with its output.
Result<RunResult> ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return runProcess(args, {.capture = RunOptions::Capture::Combined, .timeout = std::chrono::seconds(10)});
}

long vmRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The line reads like "VmRSS:   12345 kB": 6 skips the label, strtol skips the blanks and stops
  // before the unit. If the process has gone, the file can't be read and the result is -1.
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The resident set of the real agent (-emu -mock -no-mdns) once it is up and has settled; with
// the bridge its mDNS runs, so the agent gets a network namespace of its own with only loopback
// in it and nothing it sends leaves the machine.
Result<long> agentRSSKiB(bool bridge) {
  // The process id keeps two runs at the same time apart. The delete that follows clears a
  // namespace of that name left behind earlier, and its failure is the normal case.
  std::string ns = "vp2pbench" + std::to_string(::getpid());
  (void)ip({"netns", "del", ns});
  if (auto r = ip({"netns", "add", ns}); !r) return fail(r.error());
  // Set up as soon as the namespace exists, so that every later return deletes it. The scratch
  // directory and the child are declared after it and are destroyed first.
  struct NsGuard {
    std::string ns;
    ~NsGuard() { (void)ip({"netns", "del", ns}); }
  } guard{ns};
  if (auto r = ip({"-n", ns, "link", "set", "lo", "up"}); !r) return fail(r.error());
  ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "ui");
  std::vector<std::string> env = {
      "VELORAND_TLS_DIR=" + dir.path().string(),
      "VELORAND_MISSION_DIR=" + (dir.path() / "missions").string(),
      "VELORAND_SYSTEM_NAME_FILE=" + (dir.path() / "velorand_name").string(),
      "VELORAND_PRODUCER_KEY=" + (dir.path() / "producer.key").string(),
      std::string("VELORAND_COT_LIBP2P=") + (bridge ? "1" : "0"),
      "VELORAND_COT_LIBP2P_PORT=4243",
      "VELORAND_COT_ATAK_ADDR=127.0.0.1:4242",
  };
  auto log = dir.path() / "agent.log";
  // "ip netns exec" replaces itself with the command it is given, so the child's pid is the
  // agent's own and its VmRSS is the one wanted.
  auto child = ChildProcess::start({"ip", "netns", "exec", ns, VELORAND_BINARY, "-emu", "-mock", "-no-mdns", "-name",
                                    "bench", "-port", "18080", "-https-port", "18443", "-ui-path",
                                    (dir.path() / "ui").string(), "-udp-port", "18999"},
                                   {.outputFile = log.string(), .extraEnv = env, .workDir = dir.path().string()});
  if (!child) return fail(child.error());
  auto logText = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  bool up = waitFor(
      [&] {
        // The HTTPS line is expected in both cases, but the bridge's line only when the bridge is
        // on; waiting for it otherwise would always time out.
        auto t = logText();
        return t.find("[API] Starting HTTPS Server on port 18443") != std::string::npos &&
               (!bridge || t.find("[CotBridge] peering CoT on") != std::string::npos);
      },
      std::chrono::seconds(30));
  if (!up) return fail("the agent did not come up:\n" + logText());
  // Let start-up allocations settle, then take the largest of a few samples.
  long rss = -1;
  // Ten samples 300 ms apart cover about three seconds. A failed reading is -1 and loses to any
  // good one, so rss stays negative only if all ten failed.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss = std::max(rss, vmRSSKiB(child->pid()));
  }
  if (rss < 0) return fail("could not read the agent's VmRSS");
  return rss;
}

void BM_AgentRSSWithGossipBridge(benchmark::State& st) {
  if (::geteuid() != 0) {
    st.SkipWithError("needs root: the agent runs in a network namespace of its own");
    return;
  }
  if (!std::filesystem::exists(VELORAND_BINARY)) {
    st.SkipWithError("the velorand binary is not built");
    return;
  }
  // The agent's resident set varies by a few hundred KiB from run to run: alternate the two
  // cases a few times and compare the medians.
  constexpr int kRuns = 3;
  std::vector<double> offs, ons;
  for (auto _ : st) {
    for (int i = 0; i < kRuns; ++i) {
      auto a = agentRSSKiB(false);
      auto b = agentRSSKiB(true);
      if (!a || !b) {
        // When both runs failed, the error of the one without the bridge is shown.
        st.SkipWithError((a ? b.error() : a.error()).text.c_str());
        return;
      }
      offs.push_back(static_cast<double>(*a));
      ons.push_back(static_cast<double>(*b));
    }
  }
  // With three runs of each case, 0.5 picks the middle value, so one outlier doesn't move the
  // result.
  double off = percentile(offs, 0.5), on = percentile(ons, 0.5);
  st.counters["rss_off_KiB"] = off;
  st.counters["rss_on_KiB"] = on;
  st.counters["added_KiB"] = on - off;
}
// One iteration is enough, since the body repeats the measurement itself and starts the agent six
// times.
BENCHMARK(BM_AgentRSSWithGossipBridge)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
