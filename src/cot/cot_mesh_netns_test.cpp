// Real multicast and packet capture between two network namespaces joined by a veth pair with
// a small MTU, so that large events are really fragmented by the kernel. Needs root.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json_reader.h"
#include "cot/cot_mesh_bridge.h"
#include "cot/mesh_capture.h"
#include "testing/netns_pair.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// Namespace A plays another node on the mesh and B hosts the bridge. A socket stays in the
// namespace it was created in, so sockets opened inside inNetns can be used from outside
// afterwards. An ASSERT inside an inNetns lambda leaves only the lambda, so callers check the
// results themselves.
class NetnsTest : public testing::NetnsPairTest {
 protected:
  void SetUp() override {
    // A small MTU, so that large events are really fragmented.
    makePair({.tag = "vcot", .addrA = "10.213.0.1/24", .addrB = "10.213.0.2/24", .mtu = 1200, .multicastRoute = true});
  }

  // Sends one datagram from namespace A to group:port over vA.
  void sendFromA(const std::string& payload, const char* group = "239.2.3.1", uint16_t port = 6969) {
    inNetns(nsA_, [&] {
      Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ip_mreqn m{};
      // The lookup has to run inside A, where vA exists. Setting it as the multicast interface
      // makes the datagram leave over the veth pair whatever the routes say.
      m.imr_ifindex = static_cast<int>(::if_nametoindex("vA"));
      ASSERT_EQ(::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m), 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      ::inet_pton(AF_INET, group, &to.sin_addr);
      ASSERT_EQ(::sendto(s.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(payload.size()))
          << std::strerror(errno);
    });
  }

  // A socket in B holding UDP 6969 without address reuse, as another CoT program would.
  Fd blockPortInB() {
    // Declared outside the lambda so that the socket outlives it. The port stays taken only while
    // the caller keeps the returned Fd.
    Fd blocker;
    inNetns(nsB_, [&] {
      blocker = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(6969);
      ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    });
    return blocker;
  }

  // Filled on a reader thread and polled by the test, hence the lock; get() hands out a copy so
  // that nobody iterates the live vector. Lambdas hold it by reference, so it must outlive the
  // bridge or thread that feeds it.
  struct Collected {
    std::mutex mu;
    std::vector<std::string> items;
    void add(std::string s) {
      std::lock_guard l(mu);
      items.push_back(std::move(s));
    }
    std::vector<std::string> get() {
      std::lock_guard l(mu);
      return items;
    }
    bool has(const std::string& s) {
      std::lock_guard l(mu);
      return std::find(items.begin(), items.end(), s) != items.end();
    }
  };

  std::unique_ptr<RunningCotMeshBridge> startBridgeInB(std::stop_token stop, Collected& cloud,
                                                       std::optional<MeshInterface> iface = MeshInterface{"vB", 0}) {
    std::unique_ptr<RunningCotMeshBridge> run;
    inNetns(nsB_, [&] {
      // The index is only meaningful inside B, so the caller's 0 is replaced here.
      if (iface) iface->index = ::if_nametoindex(iface->name.c_str());
      auto r = startCotMeshBridge(stop, [] { return true; }, {.iface = iface});
      ASSERT_TRUE(r) << r.error().text;
      run = std::move(*r);
    });
    // run is still null if the start failed in the lambda. Until this sender is attached, events
    // heard on the mesh end as no-backbone.
    if (run)
      run->bridge().setCloud([&cloud](const std::string& s) -> Result<> {
        cloud.add(s);
        return {};
      });
    return run;
  }
};

// Pads the detail with 'r' to exactly size bytes; a size below the bare event's length, such as 0,
// adds nothing. The time is fixed, so sending the same uid again is a duplicate to the bridge.
std::string event(const std::string& uid, size_t size = 0) {
  std::string e = "<event version='2.0' uid='" + uid + "' type='a-f-G' time='2024-05-01T10:00:00Z'><detail>";
  std::string tail = "</detail></event>";
  if (size > e.size() + tail.size()) e += std::string(size - e.size() - tail.size(), 'r');
  return e + tail;
}

TEST_F(NetnsTest, BridgeHearsTheGroupOverUDP) {
  testing::LogCapture logs;
  std::stop_source stop;
  // Declared before run, so it is destroyed after it: the bridge's cloud sender writes here until
  // its reader stops.
  Collected cloud;
  auto run = startBridgeInB(stop.get_token(), cloud);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->mode(), "udp");
  EXPECT_TRUE(logs.contains("[CotBridge] hearing ATAK CoT on 239.2.3.1:6969 via udp on vB; bridges only while this "
                            "node provides cloud egress"));
  // With the 8-byte UDP header this makes 3008 bytes. At MTU 1200 a fragment carries at most 1176
  // of them, since offsets count in units of 8, so it travels as 1176 + 1176 + 656.
  std::string big = event("BIG-1", 3000);
  // Multicast delivery is not guaranteed, so up to three rounds are sent. Repeats do no harm,
  // because the bridge admits each event once.
  for (int i = 0; i < 3 && !cloud.has(big); ++i) {
    sendFromA(event("U-1"));
    sendFromA(big);
    testing::waitUntil([&] { return cloud.has(big); }, 2s);
  }
  EXPECT_TRUE(cloud.has(event("U-1"))) << "small event never reached the cloud sender";
  EXPECT_TRUE(cloud.has(big)) << "3000-byte event never reached the cloud sender";
  EXPECT_TRUE(logs.contains("[CotBridge] mesh -> backbone a-f-G U-1"));
}

TEST_F(NetnsTest, BridgeFallsBackToCaptureWhenThePortIsTaken) {
  // Has to be held before the bridge starts, as the failed bind is what makes it choose packet
  // capture.
  Fd blocker = blockPortInB();
  std::stop_source stop;
  Collected cloud;
  auto run = startBridgeInB(stop.get_token(), cloud);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->mode(), "packet capture (udp 6969 is taken: listen udp4 0.0.0.0:6969: bind: Address already in use)");

  std::string big = event("BIG-2", 3000);  // three fragments at MTU 1200
  // A packet socket is not bound to a UDP port or group, so the capture must filter both itself.
  // These two go out ahead of the events waited for, so a leak would have had time to show.
  sendFromA(event("OTHER-PORT"), "239.2.3.1", 6970);
  sendFromA(event("OTHER-GROUP"), "239.2.3.2", 6969);
  for (int i = 0; i < 3 && !cloud.has(big); ++i) {
    sendFromA(event("C-1"));
    sendFromA(big);
    testing::waitUntil([&] { return cloud.has(big); }, 2s);
  }
  EXPECT_TRUE(cloud.has(event("C-1"))) << "small event never captured";
  EXPECT_TRUE(cloud.has(big)) << "fragmented 3000-byte event never reassembled and captured";
  EXPECT_FALSE(cloud.has(event("OTHER-PORT")));
  EXPECT_FALSE(cloud.has(event("OTHER-GROUP")));

  // Down: a signed relay is multicast from B and heard in A; B's capture skips its own packet.
  Collected heardInA;
  // Filled inside A but read by a thread outside it; the socket still receives A's traffic.
  Fd aSock;
  std::jthread listener;  // after the socket it reads, so it is joined before the socket closes
  inNetns(nsA_, [&] {
    aSock = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6969);
    ASSERT_EQ(::bind(aSock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ip_mreqn m{};
    ::inet_pton(AF_INET, "239.2.3.1", &m.imr_multiaddr);
    m.imr_ifindex = static_cast<int>(::if_nametoindex("vA"));
    ASSERT_EQ(::setsockopt(aSock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    // A 200 ms receive timeout lets the listener loop look at its stop token. Without it, recv
    // could block for good and the join at the end of the test would hang.
    timeval tv{0, 200000};
    ::setsockopt(aSock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  });
  listener = std::jthread([&](std::stop_token st) {
    std::string buf(65536, '\0');
    while (!st.stop_requested()) {
      ssize_t n = ::recv(aSock.get(), buf.data(), buf.size(), 0);
      if (n > 0) heardInA.add(buf.substr(0, static_cast<size_t>(n)));
    }
  });
  ProducerIdentity id;
  id.seedHex = std::string(64, '3');
  id.pubHex = publicKeyHexOfSeed(id.seedHex).value();
  id.origin = producerIDFromPublicKey(id.pubHex).value();
  std::string downEvent = event("FROM-CLOUD");
  // The bridge runs on the system clock here, so the relay must carry real time. Dropping the
  // fraction of a second costs under 1000 ms of the 300000 ms allowed.
  auto now = systemClock().now();
  auto payload = parseJSON(toJSON(buildCotRelayPayload(downEvent, &id, now.unixSec() * 1000))).value().as_object();
  EXPECT_EQ(run->bridge().onCloud(downEvent, payload["prov"].if_object()), cotverdict::kDown);
  EXPECT_TRUE(testing::waitUntil([&] { return heardInA.has(downEvent); }, 5s)) << "namespace A never heard the relay";
  // Our own multicast must not come back up through the capture.
  sendFromA(event("C-2"));
  // C-2 is sent after the relay and acts as a marker: once it has come through, the capture has
  // had its chance at the earlier packet.
  ASSERT_TRUE(testing::waitUntil([&] { return cloud.has(event("C-2")); }, 5s));
  EXPECT_FALSE(cloud.has(downEvent));
}

TEST_F(NetnsTest, StartFailsWhenNeitherListeningNorCaptureIsPossible) {
  Fd blocker = blockPortInB();
  std::stop_source stop;
  inNetns(nsB_, [&] {
    // The outer optional is set and the inner one empty, which means "there is no interface" and
    // skips the lookup by name. With the port held as well, both ways of listening are closed, and
    // the error has to name both reasons.
    auto r = startCotMeshBridge(stop.get_token(), [] { return true; }, {.iface = std::optional<MeshInterface>()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text,
              "cannot hear 239.2.3.1:6969: listen udp4 0.0.0.0:6969: bind: Address already in use; capture: packet "
              "capture needs the mesh interface (set VELORAND_COT_MESH_IF)");
  });
}

// Uses the capture without the bridge, so the callback gets bare UDP payloads of any content and
// nothing removes duplicates; later rounds may store "small" again.
TEST_F(NetnsTest, CaptureFiltersAndStopsOnTheSignal) {
  std::stop_source stop;
  Collected got;
  Thread capture;
  inNetns(nsB_, [&] {
    auto r = captureMeshMulticast(stop.get_token(), std::string("vB"), "239.2.3.1", 6969,
                                  [&](std::string p) { got.add(std::move(p)); });
    ASSERT_TRUE(r) << r.error().text;
    capture = std::move(*r);
  });
  std::string big(3000, 'z');
  for (int i = 0; i < 3 && !got.has(big); ++i) {
    sendFromA("to-other-port", "239.2.3.1", 7000);
    sendFromA("small");
    sendFromA(big);
    testing::waitUntil([&] { return got.has(big); }, 2s);
  }
  EXPECT_TRUE(got.has("small"));
  EXPECT_TRUE(got.has(big));
  EXPECT_FALSE(got.has("to-other-port"));
  // The stop has to come before the join, since the capture thread runs until it is signalled.
  stop.request_stop();
  capture.join();  // returns once the thread saw the signal

  inNetns(nsB_, [&] {
    // The token is already stopped at this point, yet the unknown interface must still be reported
    // as an error.
    auto r = captureMeshMulticast(stop.get_token(), std::string("no-such-if0"), "239.2.3.1", 6969, [](std::string) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "join 239.2.3.1 on no-such-if0: no such network interface");
  });
}

}  // namespace
}  // namespace velorand
