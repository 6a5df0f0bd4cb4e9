// The media bridge against real WebRTC peers: Node viewers (@roamhq/wrtc) that join the test
// signalling service with their own sealed envelopes, and a Node WHEP server publishing a
// synthetic track. As root the whole binary runs in a network namespace of its own with one
// veth pair, so ICE never leaves the machine; elsewhere these tests skip.
#include "cloud/cloud_media_bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/subprocess.h"
#include "cloud/signaling_server_test_util.h"
#include "cloud/mesh_tuning.h"
#include "registry/stream_registry.h"
#include "testing/test_support.h"
#include "webrtc/webrtc_peers_test_util.h"

namespace velorand {
namespace {

using testing::kHostIP;
using testing::LogCapture;
using testing::NodeSignalingServer;
using testing::peersDir;
using testing::readJSONFile;
using testing::TempDir;
using testing::waitUntil;
using testing::WHEPServer;

std::optional<std::string> peersUnavailable() {
  if (auto why = testing::webrtcPeersUnavailable()) return why;
  return NodeSignalingServer::unavailable();
}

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
  boost::json::object state() const { return readJSONFile(out()); }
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

  // Starts the stand-in WHEP upstream, makes it the media path's source and connects the node.
  void connectNodeToWHEP(WHEPServer& whep) {
    whep.start();
    ASSERT_FALSE(HasFatalFailure());
    media_.whepBase = whep.base();
    connectNode();
  }

  // The same wiring, keeping a handle on the bridge to look at its viewers.
  std::shared_ptr<CloudMediaBridge> connectBridge(SourceFactory factory, CloudMediaBridge::Options opts = {}) {
    if (!opts.iceServers) opts.iceServers = [turn = media_.turn] { return egressICEServers(turn); };
    client_ = std::make_shared<CloudWSPublisher>(service_.url(), "mesh-a", "pw-a");
    EXPECT_TRUE(client_->connect(std::chrono::seconds(15)));
    auto pull = std::make_shared<CloudPullServer>(registry_);
    std::weak_ptr<CloudWSPublisher> c = client_;
    auto bridge = CloudMediaBridge::create(
        engine_, stop_.get_token(), client_->selfID(), std::move(factory),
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
  media_.testIVF = *ivf;
  LogCapture logs;
  connectNode();
  EXPECT_TRUE(logs.contains("[CloudEgress] media bridge active (synthetic source " + *ivf + ")"));

  Viewers first;
  first.start(service_.url(), client_->selfID(), "cam1", {"--count", "2"});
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
  late.start(service_.url(), client_->selfID(), "cam1");
  ASSERT_TRUE(waitUntil([&] { return late.allDecoded(1, 15); }, std::chrono::seconds(30)))
      << "the late viewer decoded nothing: " << boost::json::serialize(late.state());
  ASSERT_TRUE(viewers_);
  EXPECT_EQ(viewers_(), 3u) << "the count the node's history samples";
  EXPECT_TRUE(logs.contains("[CloudMedia] serving cam1 to viewer "));
}

TEST_F(MediaBridgeE2E, WHEPSourceSharedByTwoViewersAndRedialledAfterUpstreamDies) {
  WHEPServer whep;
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
  two.start(service_.url(), client_->selfID(), "cam1", {"--count", "2"});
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
    EXPECT_EQ(maps[0].as_object().at("originatingPeerId").as_string(), client_->selfID());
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
  late.start(service_.url(), client_->selfID(), "cam1");
  ASSERT_TRUE(waitUntil([&] { return late.allDecoded(1, 10); }, std::chrono::seconds(30)))
      << "the late viewer decoded nothing: " << boost::json::serialize(late.state());
  EXPECT_EQ(whep.dials(), 1) << "a late viewer shares the running dial";

  // Upstream dies mid-stream: the next pull dials again and is served.
  whep.ctl(R"({"cmd":"kill"})");
  ASSERT_TRUE(waitUntil([&] { return logs.contains("[WHEP] source ended: " + whep.base() + "/cam1/whep"); },
                        std::chrono::seconds(30)))
      << "the source did not notice that upstream closed";
  Viewers after;
  after.start(service_.url(), client_->selfID(), "cam1");
  ASSERT_TRUE(waitUntil([&] { return after.allDecoded(1, 10); }, std::chrono::seconds(60)))
      << "no video after the upstream died: " << boost::json::serialize(after.state());
  EXPECT_TRUE(logs.contains("[CloudMedia] source for cam1 ended upstream — re-dialling"));
  EXPECT_EQ(whep.dials(), 2);
}

TEST_F(MediaBridgeE2E, ChromiumViewerDecodesTheWHEPSource) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  if (!std::filesystem::exists(peersDir() / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "npm packages missing: run npm ci --prefix " << peersDir().string();
  WHEPServer whep;
  ASSERT_NO_FATAL_FAILURE(connectNodeToWHEP(whep));

  Viewers browser;
  browser.start(service_.url(), client_->selfID(), "cam1", {}, "chromium_viewer.js");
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
  LogCapture logs;
  WHEPServer whep;
  ASSERT_NO_FATAL_FAILURE(connectNodeToWHEP(whep));
  Viewers v;
  v.start(service_.url(), client_->selfID(), "cam1");
  ASSERT_TRUE(waitUntil([&] { return v.allDecoded(1, 10); }, std::chrono::seconds(30)));

  service_.ctl({{"cmd", "drop"}, {"conn", client_->selfID()}});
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
  next.start(service_.url(), client_->selfID(), "cam1");
  ASSERT_TRUE(waitUntil([&] { return next.allDecoded(1, 10); }, std::chrono::seconds(30)))
      << "no video for a viewer of the new connection: " << boost::json::serialize(next.state());
  EXPECT_EQ(whep.dials(), 1) << "the source outlived the connection";
  auto maps = next.viewers().at(0).as_object().at("trackMaps").as_array();
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps[0].as_object().at("originatingPeerId").as_string(), client_->selfID())
      << "the stream track map names the node's new connection";
}

// A WHEP server that accepts the POST and never answers, with the POST limit far beyond the
// test: the dial hangs on its own thread, catalogs still reach a viewer that joins meanwhile,
// and when the signalling connection drops the egress reconnects on schedule and cancels the
// dial instead of waiting for it.
TEST_F(MediaBridgeE2E, HungUpstreamNeitherDelaysSignallingNorHoldsUpTheReconnect) {
  testing::SilentListener hole;
  ASSERT_FALSE(HasFailure());
  media_.whepBase = hole.base();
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
    runCloudEgress(stop_.get_token(),
                   {.registry = registry_,
                    .wsURL = service_.url(),
                    .network = "mesh-a",
                    .password = "pw-a",
                    .tuning = tuning,
                    .videoEgress = true},
                   opts);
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
  pollfd p{hole.fd(), POLLIN, 0};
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
  LogCapture logs;
  WHEPServer whep;
  ASSERT_NO_FATAL_FAILURE(connectNodeToWHEP(whep));
  Viewers v;
  v.start(service_.url(), client_->selfID(), "nope");
  Viewers c;
  c.start(service_.url(), client_->selfID(), "from-cloud");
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
  auto bridge = connectBridge(loopingIVFSource(engine_, stop_.get_token(), *ivf),
                              // Entries of viewers that never connect (a crashed batch's) go within 25 s.
                              {.strayLimit = std::chrono::seconds(20), .viewerSilenceLimit = std::chrono::seconds(3)});
  const int baseline = threadCount();

  {
    Viewers gone;
    gone.start(service_.url(), client_->selfID(), "cam1");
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
        v.start(service_.url(), client_->selfID(), "cam1",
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
  auto bridge = connectBridge(loopingIVFSource(engine_, stop_.get_token(), *ivf), {.env = &env});
  {
    Viewers gone;
    gone.start(service_.url(), client_->selfID(), "cam1");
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
  auto bridge = connectBridge(loopingIVFSource(engine_, stop_.get_token(), *ivf));
  Viewers v;
  v.start(service_.url(), client_->selfID(), "cam1",
          {"--relay", "turn:10.77.0.1:3478?transport=udp", "--turnUser", "tu", "--turnPass", "tp"});
  ASSERT_TRUE(waitUntil([&] { return v.allDecoded(1, 15); }, std::chrono::seconds(40)))
      << "relay-only viewer decoded nothing: " << boost::json::serialize(v.state()) << v.log();
  turn->kill(SIGTERM);
}

}  // namespace
}  // namespace velorand
