// The media bridge against real WebRTC peers: Node viewers (@roamhq/wrtc) that join the test
// signalling service with their own sealed envelopes, and a Node WHEP server publishing a
// synthetic track. As root the whole binary runs in a network namespace of its own with one
// veth pair, so ICE never leaves the machine; elsewhere these tests skip.
#include "cloud/cloud_media_bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/http_client.h"
#include "base/json_reader.h"
#include "base/subprocess.h"
#include "cloud/signaling_server_test_util.h"
#include "cloud/mesh_tuning.h"
#include "registry/stream_registry.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using testing::LogCapture;
using testing::NodeSignalingServer;
using testing::TempDir;
using testing::waitUntil;

bool gInNamespace = false;
std::string gNamespaceWhy = "not root: the WebRTC tests need a network namespace of their own";
constexpr const char* kHostIP = "10.77.0.1";

std::filesystem::path peersDir() { return std::filesystem::path(VELORAND_SOURCE_DIR) / "tests" / "webrtc"; }

std::optional<std::string> peersUnavailable() {
  if (!gInNamespace) return gNamespaceWhy;
  if (auto why = NodeSignalingServer::unavailable()) return why;
  if (!std::filesystem::exists(peersDir() / "node_modules" / "@roamhq" / "wrtc"))
    return "npm packages missing: run npm ci --prefix " + peersDir().string();
  return std::nullopt;
}

boost::json::object readJsonFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string text{std::istreambuf_iterator<char>(f), {}};
  auto v = parseJson(text, {.maxDepth = 64});
  return v && v->is_object() ? v->get_object() : boost::json::object();
}

class WhepServer {
 public:
  void start() {
    auto c = ChildProcess::start({"node", (peersDir() / "whep_server.js").string(), "--portfile",
                                  (tmp_.path() / "port.json").string()},
                                 {.outputFile = (tmp_.path() / "log").string()});
    ASSERT_TRUE(c) << c.error().text;
    child_ = std::move(*c);
    // The file may be seen before its content is.
    ASSERT_TRUE(waitUntil([&] { return readJsonFile(tmp_.path() / "port.json").contains("port"); },
                          std::chrono::seconds(20)))
        << "WHEP server did not start";
    port_ = static_cast<int>(readJsonFile(tmp_.path() / "port.json").at("port").as_int64());
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  boost::json::object state() {
    auto r = HttpClient({.timeout = std::chrono::seconds(10)}).get(base() + "/state");
    if (!r) return {};
    auto v = parseJson(r->body, {.maxDepth = 64});
    return v && v->is_object() ? v->get_object() : boost::json::object();
  }
  void ctl(const std::string& json) {
    auto r = HttpClient({.timeout = std::chrono::seconds(10)}).post(base() + "/ctl", "application/json", json);
    ASSERT_TRUE(r) << r.error().text;
  }
  int64_t dials() {
    auto s = state();
    return s.contains("dials") ? s.at("dials").as_int64() : -1;
  }
  // The SDP of the last offer POSTed.
  std::string lastOffer() {
    auto s = state();
    return s.contains("offer") ? std::string(s.at("offer").as_string()) : "";
  }

 private:
  TempDir tmp_;
  ChildProcess child_;
  int port_ = 0;
};

// One node viewer process running one or more viewers.
class Viewers {
 public:
  void start(const std::string& wsURL, const std::string& target, const std::string& stream,
             std::vector<std::string> extra = {}, const std::string& script = "viewer.js") {
    graceful_ = script != "viewer.js";
    std::vector<std::string> argv = {"node",      (peersDir() / script).string(), "--ws", wsURL,
                                     "--network", "mesh-a",  "--password", "pw-a", "--target", target,
                                     "--stream",  stream,    "--out", out().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto c = ChildProcess::start(argv, {.outputFile = (tmp_.path() / "log").string()});
    ASSERT_TRUE(c) << c.error().text;
    child_ = std::move(*c);
  }
  std::filesystem::path out() const { return tmp_.path() / "state.json"; }
  boost::json::object state() const { return readJsonFile(out()); }
  boost::json::array viewers() const {
    auto s = state();
    return s.contains("viewers") ? s["viewers"].as_array() : boost::json::array();
  }
  // Every viewer has decoded at least n frames.
  bool allDecoded(size_t viewers, int64_t n) const {
    auto vs = this->viewers();
    if (vs.size() < viewers) return false;
    for (auto& v : vs)
      if (v.as_object().at("frames").as_int64() < n) return false;
    return true;
  }
  // Ends the process without letting it say goodbye; how it ended ("exit status 0", a signal).
  std::string kill() {
    if (!child_.running()) return "not running";
    child_.kill(SIGKILL);
    return child_.wait();
  }
  // Lets the process close what it started (a browser) before it exits; killed after 15 s.
  void stop() {
    if (!child_.running()) return;
    child_.kill(SIGTERM);
    const pid_t pid = child_.pid();
    std::mutex mu;
    std::condition_variable_any cv;
    std::jthread guard([&](std::stop_token st) {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, st, std::chrono::seconds(15), [] { return false; })) ::kill(pid, SIGKILL);
    });
    child_.wait();
    guard.request_stop();
  }
  // The receivers' process has ended (it stays a zombie until kill() waits for it).
  bool ended() const {
    std::ifstream f("/proc/" + std::to_string(child_.pid()) + "/stat");
    std::string pid, comm, state;
    return !(f >> pid >> comm >> state) || state == "Z";
  }
  std::string log() const {
    std::ifstream f(tmp_.path() / "log");
    return {std::istreambuf_iterator<char>(f), {}};
  }
  ~Viewers() {
    if (graceful_) stop();
    kill();
  }

 private:
  bool graceful_ = false;
  TempDir tmp_;
  ChildProcess child_;
};

std::optional<std::string> makeTestIVF(const TempDir& dir) {
  auto out = (dir.path() / "test.ivf").string();
  auto r = runProcess({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
                       "-frames:v", "45", "-c:v", "libvpx", "-g", "10", "-deadline", "realtime", "-b:v", "300k", out},
                      {.capture = RunOptions::Capture::Combined, .timeout = std::chrono::seconds(60)});
  if (!r) return std::nullopt;
  return out;
}

long statusField(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}
int threadCount() { return static_cast<int>(statusField("Threads")); }

// "name x count" for every thread of this process, to say which kind leaked.
std::string threadNames() {
  std::map<std::string, int> n;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    n[name]++;
  }
  std::string out;
  for (auto& [k, v] : n) out += k + " x" + std::to_string(v) + "; ";
  return out;
}

class MediaBridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = peersUnavailable()) GTEST_SKIP() << *why;
    auto e = WebRTCEngine::create();
    if (!e) GTEST_SKIP() << e.error().text;
    engine_ = *e;
    service_.start();
    if (HasFatalFailure()) return;
    Stream s;
    s.id = "cam1";
    s.sourceNode = "self";
    registry_.addOrUpdate(s);
    Stream cloud;
    cloud.id = "from-cloud";
    cloud.cloudOrigin = true;
    registry_.addOrUpdate(cloud);
  }

  // Connects a signalling client as the egress node and installs the media path on it. The
  // installer is kept, so a second call is the node's next connection.
  void connectNode(PrepareStreamHook prepare = nullptr, WHEPOptions whep = {}) {
    client_ = std::make_shared<CloudWSPublisher>(service_.url(), "mesh-a", "pw-a");
    ASSERT_TRUE(client_->connect(std::chrono::seconds(15)));
    auto pull = std::make_shared<CloudPullServer>(registry_);
    if (!installer_) installer_ = makeMediaPathInstaller(engine_, media_, Env::system(), whep, &viewers_);
    ASSERT_TRUE(installer_(client_, pull, stop_.get_token(), prepare));
  }

  // The same wiring, keeping a handle on the bridge to look at its viewers.
  std::shared_ptr<CloudMediaBridge> connectBridge(SourceFactory factory, CloudMediaBridge::Options opts = {}) {
    if (!opts.iceServers) opts.iceServers = [turn = media_.turn] { return egressICEServers(turn); };
    client_ = std::make_shared<CloudWSPublisher>(service_.url(), "mesh-a", "pw-a");
    EXPECT_TRUE(client_->connect(std::chrono::seconds(15)));
    auto pull = std::make_shared<CloudPullServer>(registry_);
    std::weak_ptr<CloudWSPublisher> c = client_;
    auto bridge = CloudMediaBridge::create(
        engine_, stop_.get_token(), client_->selfId(), std::move(factory),
        [c](const std::string& t, const std::string& j) -> Result<> {
          auto live = c.lock();
          return live ? live->sendControl(t, j) : fail("not connected");
        },
        std::move(opts));
    client_->setOnSignal([bridge](const std::string& from, const boost::json::object& p) { bridge->handleSignal(from, p); });
    client_->setOnPull(makeEgressPullHandler(pull, bridge));
    return bridge;
  }

  std::shared_ptr<WebRTCEngine> engine_;
  NodeSignalingServer service_;
  StreamRegistry registry_;
  std::stop_source stop_;
  std::shared_ptr<CloudWSPublisher> client_;
  MediaPathInstaller installer_;
  std::function<size_t()> viewers_;  // what the installer's bridge serves
  MediaBridgeSettings media_{.turn = {.disabled = true}};
};

TEST_F(MediaBridgeE2E, IVFSourceDecodedByTwoViewersAndALateJoiner) {
  TempDir dir;
  auto ivf = makeTestIVF(dir);
  if (!ivf) GTEST_SKIP() << "ffmpeg with libvpx is not installed";
  media_.testIvf = *ivf;
  LogCapture logs;
  connectNode();
  EXPECT_TRUE(logs.contains("[CloudEgress] media bridge active (synthetic source " + *ivf + ")"));

  Viewers first;
  first.start(service_.url(), client_->selfId(), "cam1", {"--count", "2"});
  ASSERT_TRUE(waitUntil([&] { return first.allDecoded(2, 30); }, std::chrono::seconds(40)))
      << "viewers did not decode 30 frames each: " << boost::json::serialize(first.state()) << first.log();
  for (auto& v : first.viewers()) {
    auto& o = v.as_object();
    EXPECT_EQ(o.at("width").as_int64(), 320);
    EXPECT_EQ(o.at("height").as_int64(), 240);
    EXPECT_EQ(o.at("trackMaps").as_array().size(), 0u) << "no stream track map for the IVF source";
    EXPECT_EQ(o.at("order").as_array().at(0).as_string(), "offer") << "the offer goes out before any candidate";
  }

  Viewers late;
  late.start(service_.url(), client_->selfId(), "cam1");
  ASSERT_TRUE(waitUntil([&] { return late.allDecoded(1, 15); }, std::chrono::seconds(30)))
      << "the late viewer decoded nothing: " << boost::json::serialize(late.state());
  ASSERT_TRUE(viewers_);
  EXPECT_EQ(viewers_(), 3u) << "the count the node's history samples";
  EXPECT_TRUE(logs.contains("[CloudMedia] serving cam1 to viewer "));
}

TEST_F(MediaBridgeE2E, WHEPSourceSharedByTwoViewersAndRedialledAfterUpstreamDies) {
  WhepServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  media_.whepBase = whep.base() + "/";
  std::vector<std::string> prepared;
  std::mutex preparedMu;
  LogCapture logs;
  connectNode([&](const std::string& id) {
    std::lock_guard l(preparedMu);
    prepared.push_back(id);
  });
  EXPECT_TRUE(logs.contains("[CloudEgress] media bridge active (WHEP source " + whep.base() + "/)"));

  Viewers two;
  two.start(service_.url(), client_->selfId(), "cam1", {"--count", "2"});
  ASSERT_TRUE(waitUntil([&] { return two.allDecoded(2, 20); }, std::chrono::seconds(40)))
      << "viewers did not decode 20 frames each: " << boost::json::serialize(two.state()) << two.log();
  EXPECT_EQ(whep.dials(), 1) << "two viewers of one stream share one WHEP dial";
  EXPECT_TRUE(logs.contains("[WHEP] source live: " + whep.base() + "/cam1/whep"));
  for (auto& v : two.viewers()) {
    auto& o = v.as_object();
    EXPECT_EQ(o.at("width").as_int64(), 320);
    EXPECT_EQ(o.at("height").as_int64(), 240);
    auto maps = o.at("trackMaps").as_array();
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(maps[0].as_object().at("msid").as_string(), "vr-cam1");
    EXPECT_EQ(maps[0].as_object().at("streamId").as_string(), "cam1");
    EXPECT_EQ(maps[0].as_object().at("originatingPeerId").as_string(), client_->selfId());
    EXPECT_EQ(o.at("trackStreams").as_array().at(0).as_string(), "vr-cam1") << "the offer's msid matches the map";
    EXPECT_EQ(o.at("trackIds").as_array().at(0).as_string(), "video") << "the track is named as the source names it";
    EXPECT_EQ(o.at("order").as_array().at(0).as_string(), "map");
  }
  {
    std::lock_guard l(preparedMu);
    EXPECT_EQ(prepared, std::vector<std::string>{"cam1"}) << "the preparation hook runs once per dial";
  }

  // A viewer joining a running source only decodes once the upstream sends a keyframe for it.
  Viewers late;
  late.start(service_.url(), client_->selfId(), "cam1");
  ASSERT_TRUE(waitUntil([&] { return late.allDecoded(1, 10); }, std::chrono::seconds(30)))
      << "the late viewer decoded nothing: " << boost::json::serialize(late.state());
  EXPECT_EQ(whep.dials(), 1) << "a late viewer shares the running dial";

  // Upstream dies mid-stream: the next pull dials again and is served.
  whep.ctl(R"({"cmd":"kill"})");
  ASSERT_TRUE(waitUntil([&] { return logs.contains("[WHEP] source ended: " + whep.base() + "/cam1/whep"); },
                        std::chrono::seconds(30)))
      << "the source did not notice that upstream closed";
  Viewers after;
  after.start(service_.url(), client_->selfId(), "cam1");
  ASSERT_TRUE(waitUntil([&] { return after.allDecoded(1, 10); }, std::chrono::seconds(60)))
      << "no video after the upstream died: " << boost::json::serialize(after.state());
  EXPECT_TRUE(logs.contains("[CloudMedia] source for cam1 ended upstream — re-dialling"));
  EXPECT_EQ(whep.dials(), 2);
}

TEST_F(MediaBridgeE2E, ChromiumViewerDecodesTheWHEPSource) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  if (!std::filesystem::exists(peersDir() / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "npm packages missing: run npm ci --prefix " << peersDir().string();
  WhepServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  media_.whepBase = whep.base();
  connectNode();

  Viewers browser;
  browser.start(service_.url(), client_->selfId(), "cam1", {}, "chromium_viewer.js");
  ASSERT_TRUE(waitUntil([&] { return browser.allDecoded(1, 30); }, std::chrono::seconds(60)))
      << "Chromium decoded too little: " << boost::json::serialize(browser.state()) << browser.log();
  auto v = browser.viewers().at(0).as_object();
  EXPECT_EQ(v.at("width").as_int64(), 320);
  EXPECT_EQ(v.at("height").as_int64(), 240);
  EXPECT_EQ(v.at("state").as_string(), "connected");
  EXPECT_EQ(v.at("trackStreams").as_array().at(0).as_string(), "vr-cam1");
  EXPECT_EQ(v.at("trackIds").as_array().at(0).as_string(), "video");
  EXPECT_EQ(whep.dials(), 1);
  browser.stop();
}

// A signalling blip: the node's connection drops and it joins again. The media path needs no
// signalling once connected, so the viewer that was playing keeps decoding, the source is not
// dialled again, and a viewer of the new connection is served from the same source.
TEST_F(MediaBridgeE2E, ConnectedViewerKeepsPlayingAcrossASignallingReconnect) {
  WhepServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  media_.whepBase = whep.base();
  LogCapture logs;
  connectNode();
  Viewers v;
  v.start(service_.url(), client_->selfId(), "cam1");
  ASSERT_TRUE(waitUntil([&] { return v.allDecoded(1, 10); }, std::chrono::seconds(30)));

  service_.ctl({{"cmd", "drop"}, {"conn", client_->selfId()}});
  ASSERT_TRUE(waitUntil([&] { return client_->disconnected(); }, std::chrono::seconds(20)));
  client_.reset();  // as the egress drops a lost connection's client
  EXPECT_TRUE(logs.contains("[CloudMedia] signalling connection ended: 1 viewer(s) keep playing"));
  auto frames = [&] { return v.viewers().at(0).as_object().at("frames").as_int64(); };
  const int64_t before = frames();

  connectNode();
  EXPECT_TRUE(waitUntil([&] { return frames() >= before + 30; }, std::chrono::seconds(30)))
      << "the viewer stopped decoding at " << frames() << " frames: " << boost::json::serialize(v.state());
  EXPECT_EQ(v.viewers().at(0).as_object().at("state").as_string(), "connected");
  std::printf("[ FIGURES  ] across the reconnect the viewer went from %lld to %lld frames\n",
              static_cast<long long>(before), static_cast<long long>(frames()));

  Viewers next;
  next.start(service_.url(), client_->selfId(), "cam1");
  ASSERT_TRUE(waitUntil([&] { return next.allDecoded(1, 10); }, std::chrono::seconds(30)))
      << "no video for a viewer of the new connection: " << boost::json::serialize(next.state());
  EXPECT_EQ(whep.dials(), 1) << "the source outlived the connection";
  auto maps = next.viewers().at(0).as_object().at("trackMaps").as_array();
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps[0].as_object().at("originatingPeerId").as_string(), client_->selfId())
      << "the stream track map names the node's new connection";
}

// A WHEP server that accepts the POST and never answers, with the POST limit far beyond the
// test: the dial hangs on its own thread, catalogs still reach a viewer that joins meanwhile,
// and when the signalling connection drops the egress reconnects on schedule and cancels the
// dial instead of waiting for it.
TEST_F(MediaBridgeE2E, HungUpstreamNeitherDelaysSignallingNorHoldsUpTheReconnect) {
  Fd hole(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(hole.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(hole.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(hole.get(), 8), 0);  // the kernel completes the handshakes; nothing reads
  socklen_t len = sizeof addr;
  getsockname(hole.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  media_.whepBase = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  TempDir dir;
  LogCapture logs;
  CloudEgressOptions opts;
  opts.probe.forceGateway = true;
  opts.producerKeyPath = (dir.path() / "producer.key").string();
  opts.media = makeMediaPathInstaller(engine_, media_, Env::system(), {.postLimit = std::chrono::minutes(5)});
  opts.reconnectWait = std::chrono::milliseconds(200);
  opts.watchInterval = std::chrono::milliseconds(200);
  MeshTuning tuning;
  tuning.reAdvertiseDebounceMs = 500;
  std::jthread egress([&](std::stop_token) {
    runCloudEgress(stop_.get_token(), registry_, service_.url(), "mesh-a", "pw-a", tuning, nullptr, true, false, opts);
  });
  auto connections = [&] {
    size_t n = 0;
    for (const auto& l : logs.lines()) n += l.find("[CloudEgress] connected as ") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return connections() == 1; }, std::chrono::seconds(20))) << "the egress never joined";
  std::string self;
  for (const auto& l : logs.lines())
    if (auto p = l.find("[CloudEgress] connected as "); p != std::string::npos)
      self = l.substr(p + 27, l.find(' ', p + 27) - (p + 27));

  Viewers v;
  v.start(service_.url(), self, "cam1");
  pollfd p{hole.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the dial never reached the WHEP server";

  // The read loop is free: a viewer joining now gets the catalog.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_FALSE(service_.addViewer("watcher", "mesh-a", "pw-a").empty());
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& r : service_.inbox("watcher")) {
      const auto* payload = r.as_object().if_contains("payload");
      if (payload && payload->is_object() && payload->as_object().contains("streams")) return true;
    }
    return false;
  }, std::chrono::seconds(10))) << "no catalog while a dial hangs";
  std::printf("[ FIGURES  ] catalog reached a viewer %lld ms after it joined, with the dial hanging\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked).count()));

  const auto dropped = std::chrono::steady_clock::now();
  service_.ctl({{"cmd", "drop"}, {"conn", self}});
  EXPECT_TRUE(waitUntil([&] { return connections() == 2; }, std::chrono::seconds(20)))
      << "the egress did not reconnect while the dial hung";
  std::printf("[ FIGURES  ] reconnected %lld ms after the drop, with the dial hanging\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - dropped).count()));
  EXPECT_TRUE(waitUntil([&] { return logs.contains("[CloudMedia] source for cam1: ") &&
                                     logs.contains("context canceled"); },
                        std::chrono::seconds(20)))
      << "the dial was not cancelled with its connection";
  stop_.request_stop();
}

TEST_F(MediaBridgeE2E, InvalidPullsCreateNoConnection) {
  WhepServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  media_.whepBase = whep.base();
  LogCapture logs;
  connectNode();
  Viewers v;
  v.start(service_.url(), client_->selfId(), "nope");
  Viewers c;
  c.start(service_.url(), client_->selfId(), "from-cloud");
  ASSERT_TRUE(waitUntil([&] {
    return logs.contains("[CloudPull] ignoring pull for stream we do not hold: \"nope\" (from ") &&
           logs.contains("[CloudPull] refusing to serve cloud-origin stream \"from-cloud\" back to cloud (echo guard)");
  }, std::chrono::seconds(20)));
  EXPECT_EQ(whep.dials(), 0);
  EXPECT_FALSE(logs.contains("[CloudMedia] serving"));
}

// webrtcbin reports neither failed nor closed when a viewer goes away, so departed viewers are
// found by their silence (no RTCP), here after 3 s instead of the deployed 30 s.
TEST_F(MediaBridgeE2E, VanishedViewerIsDroppedAndManyViewersComeAndGoWithoutGrowth) {
  TempDir dir;
  auto ivf = makeTestIVF(dir);
  if (!ivf) GTEST_SKIP() << "ffmpeg with libvpx is not installed";
  auto bridge = connectBridge(loopingIvfSource(engine_, stop_.get_token(), *ivf),
                              // Entries of viewers that never connect (a crashed batch's) go within 25 s.
                              {.strayLimit = std::chrono::seconds(20), .viewerSilenceLimit = std::chrono::seconds(3)});
  const int baseline = threadCount();

  {
    Viewers gone;
    gone.start(service_.url(), client_->selfId(), "cam1");
    ASSERT_TRUE(waitUntil([&] { return gone.allDecoded(1, 5); }, std::chrono::seconds(30)));
    EXPECT_EQ(bridge->viewerCount(), 1u);
    gone.kill();  // no close, no goodbye: the process just ends
  }
  ASSERT_TRUE(waitUntil([&] { return bridge->viewerCount() == 0; }, std::chrono::seconds(60)))
      << "a viewer that vanished was never dropped";

  // 24 viewers join, decode, and leave; three batches one after another, and then all that once
  // more. The first round sets the high-water mark of live viewers; the second must not add to
  // it. Each batch is a receivers' process of its own, which closes its viewers and ends.
  // The receivers' WebRTC binding crashes now and then (a segmentation fault as a batch
  // negotiates, in one to two runs in twenty on a busy machine), which says nothing about the
  // bridge: such a batch is played again once, after the bridge has let its viewers go, as it
  // must whichever way they left.
  int crashedBatches = 0;
  auto churn = [&](const std::string& prefix) {
    for (int batch = 0; batch < 3; ++batch) {
      SCOPED_TRACE(prefix + std::to_string(batch));
      bool played = false;
      for (int attempt = 0; !played && attempt < 2; ++attempt) {
        Viewers v;
        v.start(service_.url(), client_->selfId(), "cam1",
                {"--count", "24", "--holdFrames", "3", "--prefix",
                 prefix + std::to_string(batch) + "-" + std::to_string(attempt) + "-"});
        (void)waitUntil([&] { return v.allDecoded(24, 3) || v.ended(); }, std::chrono::seconds(90));
        played = v.allDecoded(24, 3);
        if (!played) {
          const bool ended = v.ended();
          const std::string how = v.kill();
          if (!ended || !how.starts_with("signal") || attempt > 0 || crashedBatches > 0)
            FAIL() << "the viewers did not all play: " << boost::json::serialize(v.state()) << v.log()
                   << (ended ? " (receivers ended: " : " (receivers killed: ") << how << ")";
          ++crashedBatches;
          std::cerr << "receivers ended (" << how << ") before all played; this batch is played again\n";
        } else {
          (void)waitUntil([&] { return v.ended(); }, std::chrono::seconds(20));
          v.kill();
        }
        ASSERT_TRUE(waitUntil([&] { return bridge->viewerCount() == 0; }, std::chrono::seconds(60)))
            << bridge->viewerCount() << " viewer entries left after everyone left";
      }
    }
    ASSERT_TRUE(waitUntil([&] { return threadCount() <= baseline + 4; }, std::chrono::seconds(30)))
        << "threads: " << threadCount() << " now, " << baseline << " before: " << threadNames();
  };
  churn("c");
  if (HasFatalFailure()) return;
  malloc_trim(0);
  const long rssFirst = statusField("VmRSS");
  churn("d");
  if (HasFatalFailure()) return;
  malloc_trim(0);
  const long rssSecond = statusField("VmRSS");
#if !defined(__SANITIZE_ADDRESS__)
  // A viewer connection holds about 1 MB: 72 of them leaked would be far beyond this. (The
  // address sanitizer holds freed memory back in quarantine, so its RSS says nothing here; its
  // leak check covers the same ground.)
  EXPECT_LT(rssSecond - rssFirst, 20 * 1024) << "RSS " << rssFirst << " kB after the first 72 viewers, "
                                              << rssSecond << " kB after 72 more";
#else
  (void)rssFirst;
  (void)rssSecond;
#endif
  EXPECT_EQ(bridge->sourceCount(), 1u) << "the source stays for later viewers";
  bridge->close();
  EXPECT_EQ(bridge->sourceCount(), 0u);
}

// A viewer's silence is judged on the bridge's clock, as every other age of the bridge is: a
// vanished viewer goes once that clock has passed the limit, long before the deployed 30 s have
// passed in real time.
TEST_F(MediaBridgeE2E, ViewerSilenceIsJudgedOnTheBridgesClock) {
  TempDir dir;
  auto ivf = makeTestIVF(dir);
  if (!ivf) GTEST_SKIP() << "ffmpeg with libvpx is not installed";
  FakeClock clock;
  const Env env = testing::envWithClock(clock);
  auto bridge = connectBridge(loopingIvfSource(engine_, stop_.get_token(), *ivf), {.env = &env});
  {
    Viewers gone;
    gone.start(service_.url(), client_->selfId(), "cam1");
    ASSERT_TRUE(waitUntil([&] { return gone.allDecoded(1, 5); }, std::chrono::seconds(30)));
    gone.kill();
  }
  EXPECT_EQ(bridge->viewerCount(), 1u) << "the bridge's clock has not moved";
  clock.advance(std::chrono::seconds(31));
  EXPECT_TRUE(waitUntil([&] { return bridge->viewerCount() == 0; }, std::chrono::seconds(10)))
      << "a viewer silent for 31 s on the bridge's clock was kept";
  bridge->close();
}

TEST_F(MediaBridgeE2E, TurnOnlyViewerThroughCoturn) {
  if (!runProcess({"sh", "-c", "command -v turnserver"})) GTEST_SKIP() << "coturn is not installed";
  TempDir dir;
  auto ivf = makeTestIVF(dir);
  if (!ivf) GTEST_SKIP() << "ffmpeg with libvpx is not installed";
  auto turn = ChildProcess::start({"turnserver", "-n", "--listening-ip", kHostIP, "--relay-ip", kHostIP,
                                   "--listening-port", "3478", "--lt-cred-mech", "--user", "tu:tp", "--realm",
                                   "velorand", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
                                   "--log-file", (dir.path() / "turn.log").string()},
                                  {.outputFile = (dir.path() / "turn.out").string()});
  ASSERT_TRUE(turn) << turn.error().text;
  media_.turn = {.host = kHostIP, .user = "tu", .pass = "tp"};
  auto servers = egressICEServers(media_.turn);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1].urls, (std::vector<std::string>{"turn:10.77.0.1:3478?transport=udp",
                                                        "turn:10.77.0.1:3478?transport=tcp"}));
  auto bridge = connectBridge(loopingIvfSource(engine_, stop_.get_token(), *ivf));
  Viewers v;
  v.start(service_.url(), client_->selfId(), "cam1",
          {"--relay", "turn:10.77.0.1:3478?transport=udp", "--turnUser", "tu", "--turnPass", "tp"});
  ASSERT_TRUE(waitUntil([&] { return v.allDecoded(1, 15); }, std::chrono::seconds(40)))
      << "relay-only viewer decoded nothing: " << boost::json::serialize(v.state()) << v.log();
  turn->kill(SIGTERM);
}

TEST(EgressICEServers, StunAloneWhenTurnDisabledElseTurnFromSettingsOrDefaults) {
  {
    auto s = egressICEServers({.disabled = true});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].urls, std::vector<std::string>{std::string("stun:") + kEgressStunHost + ":19302"});
  }
  auto s = egressICEServers({.user = "alice"});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].urls[0], std::string("turn:") + kEgressTurnHost + ":3478?transport=udp");
  EXPECT_EQ(s[1].username, "alice");
  EXPECT_EQ(s[1].credential, kEgressTurnPass);
}

// Dials are per stream: a viewer of one stream never waits for another stream's upstream, and
// viewers of one stream share its single dial. No remote peer is needed: the offer is the
// sign that a pull was served. No ICE servers, so nothing is looked up or contacted.
TEST(CloudMediaBridgeSources, ASlowDialHoldsUpOnlyItsOwnStream) {
  auto engine = WebRTCEngine::create();
  if (!engine) GTEST_SKIP() << engine.error().text;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::map<std::string, int> dials;
  int closes = 0;
  auto factory = [&](const std::string& stream, std::stop_token) -> Result<MediaSource> {
    std::unique_lock l(mu);
    dials[stream]++;
    if (stream == "slow") cv.wait(l, [&] { return release; });
    return MediaSource{.track = std::make_shared<RtpTrack>("video", msidFor(stream), RtpCodec{}),
                       .close = [&] {
                         std::lock_guard g(mu);
                         closes++;
                       }};
  };
  std::mutex sentMu;
  std::map<std::string, int> offers;
  auto send = [&](const std::string& target, const std::string& json) -> Result<> {
    if (json.find("\"offer\"") != std::string::npos) {
      std::lock_guard l(sentMu);
      offers[target]++;
    }
    return {};
  };
  auto offersTo = [&](const std::string& v) {
    std::lock_guard l(sentMu);
    return offers[v];
  };
  std::stop_source stop;
  auto bridge = CloudMediaBridge::create(*engine, stop.get_token(), "node-1", factory, send,
                                         {.iceServers = [] { return std::vector<IceServer>{}; }});

  // The caller (the signalling read loop) never waits for a dial: these return while it hangs.
  bridge->servePull("v-slow-1", "slow");
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard l(mu);
    return dials["slow"] == 1;
  }, std::chrono::seconds(10)));
  bridge->servePull("v-slow-2", "slow");
  bridge->servePull("v-fast", "fast");
  EXPECT_TRUE(waitUntil([&] { return offersTo("v-fast") == 1; }, std::chrono::seconds(10)))
      << "the other stream was served while the slow dial ran";
  EXPECT_EQ(offersTo("v-slow-1") + offersTo("v-slow-2"), 0);
  // The fast dial's thread may still be winding down right after its offer went out.
  EXPECT_TRUE(waitUntil([&] { return bridge->dialsRunning() == 1u; }, std::chrono::seconds(10)))
      << "the slow dial alone keeps running: " << bridge->dialsRunning();

  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(waitUntil([&] { return offersTo("v-slow-1") == 1 && offersTo("v-slow-2") == 1; },
                        std::chrono::seconds(10)));
  EXPECT_EQ(offersTo("v-slow-1"), 1);
  EXPECT_EQ(offersTo("v-slow-2"), 1);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(dials["slow"], 1) << "the second viewer shared the first one's dial";
    EXPECT_EQ(dials["fast"], 1);
  }
  EXPECT_EQ(bridge->sourceCount(), 2u);
  EXPECT_EQ(bridge->viewerCount(), 3u);
  bridge->close();
  EXPECT_EQ(bridge->sourceCount(), 0u);
  EXPECT_EQ(bridge->viewerCount(), 0u);
  std::lock_guard l(mu);
  EXPECT_EQ(closes, 2);
}

// The production sender holds the signalling client weakly and locks it for each send; when its
// owner lets go meanwhile, the send ends holding the last reference, and the client's end calls
// back into the bridge (connectionEnded) and joins its reader. None of that may wait on the
// bridge's own send.
TEST(CloudMediaBridge, ASendThatEndsHoldingTheLastReferenceToItsClientMayEndTheConnection) {
  auto engine = WebRTCEngine::create();
  if (!engine) GTEST_SKIP() << engine.error().text;
  struct Client {
    std::function<void()> gone;
    ~Client() {
      if (gone) gone();
    }
  };
  std::shared_ptr<CloudMediaBridge> bridge;
  auto owner = std::make_shared<Client>();
  std::mutex ownerMu;
  std::atomic<int> sends = 0;
  std::atomic<bool> ended = false;
  owner->gone = [&] {
    bridge->connectionEnded();
    ended = true;
  };
  auto send = [&, weak = std::weak_ptr<Client>(owner)](const std::string&, const std::string&) -> Result<> {
    auto c = weak.lock();
    if (!c) return fail("not connected");
    ++sends;
    std::lock_guard l(ownerMu);
    owner.reset();  // c is the last reference now
    return {};
  };
  auto factory = [](const std::string& stream, std::stop_token) -> Result<MediaSource> {
    return MediaSource{.track = std::make_shared<RtpTrack>("video", msidFor(stream), RtpCodec{})};
  };
  std::stop_source stop;
  bridge = CloudMediaBridge::create(*engine, stop.get_token(), "node-1", factory, send,
                                    {.iceServers = [] { return std::vector<IceServer>{}; }});
  const uint64_t before = bridge->connection();
  bridge->servePull("v1", "cam");
  if (!waitUntil([&] { return ended.load(); }, std::chrono::seconds(10))) {
    // The dial thread is stuck on the bridge's lock for good, and so would anything after.
    std::fprintf(stderr, "the client's end never returned (%d send(s)): it waited on the bridge's own send\n",
                 sends.load());
    std::_Exit(1);
  }
  EXPECT_EQ(sends.load(), 1);
  EXPECT_EQ(bridge->connection(), before + 1) << "the connection did not end";
  bridge->close();
}

// What network input can grow is capped, and entries that never connect and sources nobody
// watches go on the monotonic clock. No remote peer: nothing ever connects here, as with
// forged requester ids. The clock is a fake one; the sweep is called as the timer would.
TEST(CloudMediaBridgeBounds, ViewersCandidatesStraysAndIdleSources) {
  auto engine = WebRTCEngine::create();
  if (!engine) GTEST_SKIP() << engine.error().text;
  FakeClock clock;
  const Env env = testing::envWithClock(clock);
  std::atomic<int> dials = 0, closes = 0, offers = 0;
  auto factory = [&](const std::string& stream, std::stop_token) -> Result<MediaSource> {
    ++dials;
    return MediaSource{.track = std::make_shared<RtpTrack>("video", msidFor(stream), RtpCodec{}),
                       .close = [&] { ++closes; }};
  };
  auto send = [&](const std::string&, const std::string& json) -> Result<> {
    if (json.find("\"offer\"") != std::string::npos) ++offers;
    return {};
  };
  LogCapture logs;
  std::stop_source stop;
  auto bridge = CloudMediaBridge::create(*engine, stop.get_token(), "node-1", factory, send,
                                         {.iceServers = [] { return std::vector<IceServer>{}; },
                                          .maxViewers = 4,
                                          .maxHeldCandidates = 3,
                                          .sweepPeriod = Duration::zero(),
                                          .env = &env});
  for (int i = 0; i < 4; ++i) bridge->servePull("v" + std::to_string(i), "cam1");
  ASSERT_TRUE(waitUntil([&] { return offers == 4; }, std::chrono::seconds(20)));
  for (int i = 4; i < 10; ++i) bridge->servePull("v" + std::to_string(i), "cam1");
  EXPECT_EQ(bridge->viewerCount(), 4u) << "a fifth viewer was let in";
  EXPECT_EQ(dials, 1);
  size_t refusals = 0;
  for (const auto& l : logs.lines()) refusals += l.find("[CloudMedia] viewer ") != std::string::npos &&
                                                 l.find(" refused: 4 viewers is the most served at once") != std::string::npos;
  EXPECT_EQ(refusals, 1u) << "a flood at the cap is logged once a minute";
  EXPECT_FALSE(logs.contains("[CloudMedia] pc create for")) << "a refusal at the cap was logged as a failure too";

  // Candidates before the answer: three held, the rest dropped with one line.
  boost::json::object cand{{"candidate", boost::json::object{{"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"},
                                                             {"sdpMLineIndex", 0}}}};
  for (int i = 0; i < 70; ++i) bridge->handleSignal("v0", cand);
  size_t dropped = 0;
  for (const auto& l : logs.lines()) dropped += l.find("[CloudMedia] candidate from v0 dropped: 3 already wait") != std::string::npos;
  EXPECT_EQ(dropped, 1u);
  // Oversized ones are not held at all: three ordinary ones still fit after them.
  boost::json::object big{{"candidate", boost::json::object{{"candidate", std::string(kMaxViewerCandidateBytes, 'c')},
                                                            {"sdpMid", "0"}}}};
  for (int i = 0; i < 5; ++i) bridge->handleSignal("v1", big);
  for (int i = 0; i < 3; ++i) bridge->handleSignal("v1", cand);
  EXPECT_FALSE(logs.contains("[CloudMedia] candidate from v1 dropped: 3 already wait"));
  EXPECT_TRUE(logs.contains("[CloudMedia] candidate from v1 dropped: 1025 bytes, over the 1024 a viewer may send"));
  bridge->handleSignal("v1", boost::json::object{{"sdp", boost::json::object{{"type", "answer"},
                                                                             {"sdp", std::string(kMaxViewerSdpBytes + 1, 's')}}}});
  EXPECT_FALSE(logs.contains("[CloudMedia] set remote answer from v1")) << "an oversized answer reached the connection";

  // None of them connects. At the cap a new viewer finds the places of entries that did not
  // connect within the exchange limit; the sweep drops the others after the stray limit.
  clock.advance(std::chrono::seconds(10));
  bridge->servePull("early", "cam1");
  EXPECT_FALSE(bridge->hasViewer("early")) << "an exchange still within its limit lost its place";
  clock.advance(std::chrono::seconds(6));
  bridge->servePull("late", "cam1");
  EXPECT_TRUE(bridge->hasViewer("late")) << "entries past the exchange limit still held the cap";
  EXPECT_EQ(bridge->viewerCount(), 1u);
  clock.advance(std::chrono::seconds(59));
  bridge->expireIdle();
  EXPECT_EQ(bridge->viewerCount(), 1u) << "dropped before the stray limit";
  clock.advance(std::chrono::seconds(2));
  bridge->expireIdle();
  EXPECT_EQ(bridge->viewerCount(), 0u);
  EXPECT_TRUE(logs.contains("[CloudMedia] released 1 viewer entry that never connected and 0 source(s) nobody watched"));

  // The source nobody watches any more is released once idle past its limit; a new pull dials again.
  EXPECT_EQ(bridge->sourceCount(), 1u);
  bridge->expireIdle();  // first seen unwatched now
  clock.advance(std::chrono::seconds(29));
  bridge->expireIdle();
  EXPECT_EQ(bridge->sourceCount(), 1u) << "released before its idle limit";
  clock.advance(std::chrono::seconds(2));
  bridge->expireIdle();
  EXPECT_EQ(bridge->sourceCount(), 0u);
  EXPECT_EQ(closes, 1);
  // The sweep after the last release (its pipelines are gone by then) gives free memory back, once.
  auto returns = [&] {
    size_t n = 0;
    for (const auto& l : logs.lines()) n += l.find("[CloudMedia] no viewers left: ") != std::string::npos;
    return n;
  };
  const size_t returnsBefore = returns();
  bridge->expireIdle();
  EXPECT_EQ(returns(), returnsBefore + 1) << "free memory was not returned after the last release";
  bridge->expireIdle();
  EXPECT_EQ(returns(), returnsBefore + 1) << "returned again with nothing released since";
  bridge->servePull("again", "cam1");
  EXPECT_TRUE(waitUntil([&] { return dials == 2; }, std::chrono::seconds(10)));
  bridge->close();
}

TEST(CloudMediaBridgeBounds, TheTimerSweeps) {
  auto engine = WebRTCEngine::create();
  if (!engine) GTEST_SKIP() << engine.error().text;
  FakeClock clock;
  const Env env = testing::envWithClock(clock);
  auto factory = [](const std::string& stream, std::stop_token) -> Result<MediaSource> {
    return MediaSource{.track = std::make_shared<RtpTrack>("video", msidFor(stream), RtpCodec{})};
  };
  std::stop_source stop;
  auto bridge = CloudMediaBridge::create(*engine, stop.get_token(), "node-1", factory,
                                         [](const std::string&, const std::string&) -> Result<> { return {}; },
                                         {.iceServers = [] { return std::vector<IceServer>{}; },
                                          .sweepPeriod = std::chrono::milliseconds(20),
                                          .env = &env});
  bridge->handleSignal("stray", boost::json::object{{"sdp", boost::json::object{{"type", "offer"}, {"sdp", "x"}}}});
  ASSERT_EQ(bridge->viewerCount(), 1u);
  clock.advance(std::chrono::minutes(2));
  EXPECT_TRUE(waitUntil([&] { return bridge->viewerCount() == 0; }, std::chrono::seconds(10)))
      << "the stray entry was never expired";
}

TEST(CandidateMLineIndex, ClampedWholeNumbersOnly) {
  struct Case {
    boost::json::value in;
    std::optional<uint16_t> want;
  } cases[] = {
      {0, 0},         {1.9, 1},       {-5, 0},
      {-0.5, 0},      {70000, 65535}, {1e300, 65535},
      {-1e300, 0},    {uint64_t(1) << 63, 65535},
      {"1", std::nullopt},            {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(candidateMLineIndex(&c.in), c.want) << boost::json::serialize(c.in);
  EXPECT_EQ(candidateMLineIndex(nullptr), std::nullopt);
}

// Serving a viewer gathers ICE candidates on every interface; that must not make the node search
// its networks for a UPnP gateway (SSDP multicast) and ask it to open ports.
TEST(CloudMediaBridgeNetwork, ServingAViewerSendsNoUPnPSearch) {
  if (!gInNamespace) GTEST_SKIP() << gNamespaceWhy;
  auto engine = WebRTCEngine::create();
  if (!engine) GTEST_SKIP() << engine.error().text;
  Fd ssdp(socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(ssdp.valid());
  int one = 1;
  setsockopt(ssdp.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1900);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(ssdp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ip_mreq group{};
  inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
  inet_pton(AF_INET, kHostIP, &group.imr_interface);
  ASSERT_EQ(setsockopt(ssdp.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);

  std::atomic<int> offers = 0;
  auto factory = [](const std::string& stream, std::stop_token) -> Result<MediaSource> {
    return MediaSource{.track = std::make_shared<RtpTrack>("video", msidFor(stream), RtpCodec{})};
  };
  auto send = [&](const std::string&, const std::string& json) -> Result<> {
    if (json.find("\"offer\"") != std::string::npos) offers++;
    return {};
  };
  std::stop_source stop;
  auto bridge = CloudMediaBridge::create(*engine, stop.get_token(), "node-1", factory, send,
                                         {.iceServers = [] { return std::vector<IceServer>{}; }});
  bridge->servePull("viewer-1", "cam1");
  ASSERT_TRUE(waitUntil([&] { return offers == 1; }, std::chrono::seconds(10)));
  pollfd p{ssdp.get(), POLLIN, 0};
  int ready = poll(&p, 1, 4000);
  std::string what;
  if (ready > 0) {
    char buf[512] = {};
    auto n = recv(ssdp.get(), buf, sizeof buf - 1, 0);
    what = std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  EXPECT_EQ(ready, 0) << "an SSDP datagram was sent: " << what;
  bridge->close();
}

class WHEPDial : public MediaBridgeE2E {};

TEST_F(WHEPDial, ErrorTexts) {
  WhepServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  std::string url = whep.base() + "/cam1/whep";

  whep.ctl(R"({"cmd":"mode","mode":"404"})");
  auto r = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "whep " + url + ": status 404: stream missing");

  whep.ctl(R"({"cmd":"mode","mode":"huge"})");
  r = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "whep " + url + ": the answer is longer than 64 KiB");

  whep.ctl(R"({"cmd":"mode","mode":"silent"})");
  auto began = std::chrono::steady_clock::now();
  r = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1", {.mediaWait = std::chrono::seconds(2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "whep " + url + ": no media within 2s");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));

  r = dialWHEP(engine_, stop_.get_token(), "http://127.0.0.1:1/cam1/whep", "vr-cam1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("whep POST http://127.0.0.1:1/cam1/whep: ")) << r.error().text;

}

// A server that accepts the POST and never answers fails the dial at the POST limit.
TEST_F(WHEPDial, PostToAServerThatNeverAnswersIsBounded) {
  Fd hole(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(hole.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(hole.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(hole.get(), 8), 0);
  socklen_t len = sizeof addr;
  getsockname(hole.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/cam1/whep";
  auto r = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1", {.postLimit = std::chrono::seconds(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("whep POST " + url + ": ")) << r.error().text;
  EXPECT_FALSE(stop_.get_token().stop_requested());
}

TEST_F(WHEPDial, LiveSessionEndsWhenUpstreamCloses) {
  WhepServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  std::string url = whep.base() + "/cam1/whep";
  auto ok = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->track->streamID(), "vr-cam1");
  EXPECT_EQ(ok->track->id(), "video");
  EXPECT_FALSE(ok->done->fired());
  whep.ctl(R"({"cmd":"kill"})");
  EXPECT_TRUE(ok->done->waitFor(std::chrono::seconds(30))) << "done did not fire when upstream closed";
  ok->close();
}

// The video formats of an SDP's first video section, by name, in the order offered, and the
// format parameters of each name's first payload type.
struct OfferedFormats {
  std::vector<std::string> names;
  std::map<std::string, std::string> fmtp;
};
OfferedFormats offeredFormats(const std::string& sdp) {
  OfferedFormats out;
  std::map<std::string, std::string> nameOf;
  std::vector<std::string> order;
  std::istringstream in(sdp);
  std::string line;
  bool video = false;
  std::map<std::string, std::string> fmtpOf;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      if (video) break;
      video = line.starts_with("m=video ");
      if (!video) continue;
      std::istringstream f(line);
      std::string w;
      for (int i = 0; f >> w; ++i)
        if (i >= 3) order.push_back(w);
      continue;
    }
    if (!video) continue;
    if (line.starts_with("a=rtpmap:")) {
      auto sp = line.find(' ');
      nameOf[line.substr(9, sp - 9)] = line.substr(sp + 1, line.find('/', sp) - sp - 1);
    } else if (line.starts_with("a=fmtp:")) {
      auto sp = line.find(' ');
      fmtpOf[line.substr(7, sp - 7)] = line.substr(sp + 1);
    }
  }
  for (const auto& pt : order) {
    const std::string& name = nameOf[pt];
    if (name.empty() || name == "rtx" || name == "red" || name == "ulpfec") continue;
    if (std::find(out.names.begin(), out.names.end(), name) != out.names.end()) continue;
    out.names.push_back(name);
    out.fmtp[name] = fmtpOf[pt];
  }
  return out;
}

// The receive offer lists VP9, AV1 and H265 behind VP8 and H264, which an upstream sending
// them still picks. Whichever codec the upstream answers with (the stand-in sends VP8, VP9 and
// AV1; it has no H264 encoder), its packets arrive on a track of that codec.
TEST_F(WHEPDial, OfferListsEveryForwardedCodecAndEachIsReceived) {
  WhepServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string url = whep.base() + "/cam1/whep";
  struct Case {
    std::string answerWith;  // "": the upstream's own choice
    std::string want;
  } cases[] = {{"", "VP8"}, {"VP9", "VP9"}, {"AV1", "AV1"}, {"VP8", "VP8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("answered with " + (c.answerWith.empty() ? "the upstream's choice" : c.answerWith));
    whep.ctl(R"({"cmd":"codec","codec":")" + c.answerWith + R"("})");
    auto s = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1");
    ASSERT_TRUE(s) << s.error().text;
    auto offered = offeredFormats(whep.lastOffer());
    EXPECT_EQ(offered.names, (std::vector<std::string>{"VP8", "H264", "VP9", "AV1", "H265"}));
    EXPECT_NE(offered.fmtp["H264"].find("profile-level-id=42e01f"), std::string::npos) << offered.fmtp["H264"];
    EXPECT_NE(offered.fmtp["H264"].find("packetization-mode=1"), std::string::npos) << offered.fmtp["H264"];
    EXPECT_NE(offered.fmtp["VP9"].find("profile-id=0"), std::string::npos) << offered.fmtp["VP9"];
    EXPECT_EQ(s->track->codec().encodingName, c.want);
    std::atomic<int> packets = 0;
    auto sink = s->track->attach([&](std::span<const uint8_t>) { ++packets; });
    EXPECT_TRUE(waitUntil([&] { return packets >= 30; }, std::chrono::seconds(20)))
        << c.want << ": " << packets << " packets forwarded";
    s->track->detach(sink);
    s->close();
  }
}

// A receive-only upstream is alive while its media arrives: one whose media stops while its
// connection stays up (and keeps sending RTCP) is gone after the silence limit.
TEST_F(WHEPDial, UpstreamWhoseMediaStopsIsGoneThoughItsConnectionStaysUp) {
  WhepServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  constexpr auto kLimit = std::chrono::seconds(2);
  auto s = dialWHEP(engine_, stop_.get_token(), whep.base() + "/cam1/whep", "vr-cam1", {.silenceLimit = kLimit});
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_FALSE(s->done->waitFor(3 * kLimit)) << "ended while its media arrived";
  whep.ctl(R"({"cmd":"pause"})");
  EXPECT_TRUE(s->done->waitFor(std::chrono::seconds(30))) << "still judged alive with no media";
  EXPECT_EQ(whep.state().at("active").as_int64(), 1) << "the upstream's connection itself went away";
  s->close();
}

TEST_F(WHEPDial, StopSignalEndsTheWaitForMedia) {
  WhepServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  whep.ctl(R"({"cmd":"mode","mode":"silent"})");
  std::jthread stopper([&] {
    waitUntil([&] { return whep.dials() >= 1; }, std::chrono::seconds(10));
    stop_.request_stop();
  });
  auto r = dialWHEP(engine_, stop_.get_token(), whep.base() + "/cam1/whep", "vr-cam1");
  ASSERT_FALSE(r);
  // Whether the stop came during the POST or during the wait for media, it is the stop's error.
  EXPECT_TRUE(r.error().text.ends_with("context canceled")) << r.error().text;
}

}  // namespace
}  // namespace velorand

int main(int argc, char** argv) {
  // Before any thread exists, so every thread and child of the test shares the namespace.
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) != 0) {
      velorand::gNamespaceWhy = "unshare(CLONE_NEWNET) failed";
    } else {
      bool ok = true;
      for (auto argvCmd : std::vector<std::vector<std::string>>{
               {"ip", "link", "set", "lo", "up"},
               {"ip", "link", "add", "vr0", "type", "veth", "peer", "name", "vr1"},
               {"ip", "addr", "add", std::string(velorand::kHostIP) + "/24", "dev", "vr0"},
               {"ip", "link", "set", "vr1", "up"},
               {"ip", "link", "set", "vr0", "up"}}) {
        if (!velorand::runProcess(argvCmd)) ok = false;
      }
      velorand::gInNamespace = ok;
      if (!ok) velorand::gNamespaceWhy = "could not set up the test namespace with ip";
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
