/*
 * Checks the choice of an upstream address from plain strings, then runs two WHEP servers in one
 * process with WebRTC sessions over loopback. In the second test the directory file links them:
 * alpha's port, known only after listen(), is written there, and bravo reads it when the first
 * viewer of the pulled stream arrives. Packets then flow from alpha through bravo to the test's
 * client, and closing the clients has to empty both servers.
 */
#include "sim_whep_server.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/threads.h"
#include "testing/test_support.h"
#include "webrtc/media_source.h"

namespace velorand::sim {
namespace {

using namespace std::chrono_literals;

TEST(SimWHEPServer, FindsTheHolderInTheDirectoryElseAtTheSourceHost) {
  // The extra spaces, the empty line and the one-word line exercise the field splitting and the
  // two-word minimum.
  const std::string directory = "alpha-cam http://127.0.0.1:4001\nbravo-cam   http://127.0.0.1:4002\n\nbroken\n";
  struct Case {
    const char* stream;
    const char* source;
    uint16_t port;
    const char* want;
  };
  // The first two rows name a host that the directory overrides; the others fall through to the
  // source's host with the row's port, or to an empty result when there is no host.
  const Case cases[] = {
      {"bravo-cam", "rtsp://127.0.0.1:8554/bravo-cam", 8889, "http://127.0.0.1:4002"},
      {"alpha-cam", "rtsp://10.0.0.9:8554/alpha-cam", 8889, "http://127.0.0.1:4001"},
      {"charlie-cam", "rtsp://10.77.0.3:8554/charlie-cam", 8889, "http://10.77.0.3:8889"},
      {"charlie-cam", "rtsp://[fd00::3]:8554/charlie-cam", 7000, "http://[fd00::3]:7000"},
      {"charlie-cam", "rtsp://10.77.0.3/charlie-cam", 8889, "http://10.77.0.3:8889"},
      {"broken", "rtsp://10.77.0.4:8554/broken", 8889, "http://10.77.0.4:8889"},  // a line without a base
      {"charlie-cam", "not a url", 8889, ""},
      {"charlie-cam", "", 8889, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upstreamBase(directory, c.stream, c.source, c.port), c.want) << c.stream << " from " << c.source;
}

// Two simulated nodes: alpha plays its own test picture, bravo pulls it and plays it on.
TEST(SimWHEPServer, PlaysItsOwnPictureAndAPulledOneAndFreesViewersOnClose) {
  auto engine = WebRTCEngine::create();
  if (!engine) GTEST_SKIP() << "no WebRTC here: " << engine.error().text;
  std::stop_source stop;

  WHEPServer alpha(*engine, {.label = "alpha", .ownStreams = {"alpha-cam"}, .maxViewers = 2});
  ASSERT_TRUE(alpha.listen(0));
  // Declared after alpha, so it is destroyed before the server that its lambda refers to.
  auto alphaThread = Thread::start("whep-a", [&](std::stop_token st) { alpha.serve(st); });
  ASSERT_TRUE(alphaThread);

  const auto dir = std::filesystem::path(::testing::TempDir()) / "velorand-sim-whep";
  std::filesystem::create_directories(dir);
  const auto directory = (dir / "directory").string();
  // The temporary stream closes at the end of the statement, so the line is in the file before
  // bravo looks for it.
  std::ofstream(directory) << "alpha-cam http://127.0.0.1:" << alpha.port() << "\n";
  WHEPServer bravo(*engine, {.label = "bravo", .ownStreams = {"bravo-cam"}, .directoryFile = directory});
  ASSERT_TRUE(bravo.listen(0));
  auto bravoThread = Thread::start("whep-b", [&](std::stop_token st) { bravo.serve(st); });
  ASSERT_TRUE(bravoThread);

  auto watch = [&](uint16_t port, const std::string& stream) {
    auto s = dialWHEP(*engine, stop.get_token(), *whepEndpointURL("http://127.0.0.1:" + std::to_string(port), stream),
                      msidFor(stream));
    EXPECT_TRUE(s) << stream << ": " << (s ? "" : s.error().text);
    return s;
  };
  auto packetsOf = [](const WHEPSession& s) {
    // Shared with the callback by value, because packets go on arriving after this lambda has
    // returned.
    auto n = std::make_shared<std::atomic<int>>(0);
    s.track->attach([n](std::span<const uint8_t>) { n->fetch_add(1); });
    return n;
  };

  // Not pulled yet: bravo has no such stream.
  auto early = dialWHEP(*engine, stop.get_token(), *whepEndpointURL("http://127.0.0.1:" + std::to_string(bravo.port()), "alpha-cam"),
                        "x", WHEPOptions{.mediaWait = 2s});
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().text.find("404"), std::string::npos) << early.error().text;

  auto own = watch(alpha.port(), "alpha-cam");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->track->codec().encodingName, "VP8");
  auto ownPackets = packetsOf(*own);
  EXPECT_TRUE(testing::waitUntil([&] { return ownPackets->load() > 20; }, 15s)) << "alpha's picture did not flow";

  // Nothing has to listen on port 8554: the directory's line for alpha-cam wins over this source.
  bravo.addPull("alpha-cam", "rtsp://127.0.0.1:8554/alpha-cam");
  auto pulled = watch(bravo.port(), "alpha-cam");
  ASSERT_TRUE(pulled);
  auto pulledPackets = packetsOf(*pulled);
  EXPECT_TRUE(testing::waitUntil([&] { return pulledPackets->load() > 20; }, 15s)) << "the pulled picture did not flow";
  // alpha serves its own viewer and bravo's pull: its limit of two is reached.
  EXPECT_EQ(alpha.viewers(), 2u);
  auto refused = dialWHEP(*engine, stop.get_token(), *whepEndpointURL("http://127.0.0.1:" + std::to_string(alpha.port()), "alpha-cam"),
                          "x", WHEPOptions{.mediaWait = 2s});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("503"), std::string::npos) << refused.error().text;

  // Viewers that leave free their places, upstream ones included once nobody watches the pull.
  pulled->close();
  own->close();
  // 40 seconds leaves room for the 20-second silenceLimit that play() sets, should the close
  // itself go unnoticed.
  EXPECT_TRUE(testing::waitUntil([&] { return bravo.viewers() == 0; }, 40s)) << "bravo kept a closed viewer";
  // Depends on bravo's count reaching zero, since its feed then closes the session that held
  // alpha's second place.
  EXPECT_TRUE(testing::waitUntil([&] { return alpha.viewers() == 0; }, 40s)) << "alpha kept closed viewers";
  stop.request_stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velorand::sim
