#include "api/camera_endpoints.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/endpoint_test_util.h"
#include "base/fd.h"
#include "base/periodic.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using testing::EndpointFixture;

// Cameras on loopback addresses (127.0.0.x): one listener on all addresses that answers as a
// different camera depending on the address the client asked for (its Host header).
//   127.0.0.2: state query answers 503 (not a working GoPro)
//   127.0.0.3: a GoPro at 77.9 % battery
//   127.0.0.4: never answers
//   127.0.0.6: answers 200 with a body that is not JSON
//   any other: 200 "{}"
struct FakeCameras {
  std::stop_source hang;
  std::mutex mu;
  std::vector<std::string> seen;  // "host target"
  HTTPServer server;
  std::stop_source stop;
  std::jthread thread;

  // Port 0 lets the system choose a free port, which port() reports. Listening starts before the
  // thread does, so a client can connect as soon as the constructor returns.
  FakeCameras()
      : server([this](ResponseWriter& w, const IncomingRequest& r) { answer(w, r); }, nullptr) {
    EXPECT_TRUE(server.listen(0));
    thread = std::jthread([this] { server.run(stop.get_token()); });
  }
  // The hanging handler is released first, as it could otherwise hold up the server's end for up
  // to 5 s. The join comes before any member goes away, because the handler uses mu and seen.
  ~FakeCameras() {
    hang.request_stop();
    stop.request_stop();
    thread.join();
  }
  uint16_t port() const { return server.port(); }
  std::vector<std::string> requests() {
    std::lock_guard l(mu);
    return seen;
  }

  void answer(ResponseWriter& w, const IncomingRequest& r) {
    std::string host = r.header("Host");
    host = host.substr(0, host.find(':'));
    {
      // Recorded before any answer is chosen, so requests to the silent address are seen too. The
      // inner scope frees the lock before the long wait, which would otherwise block requests().
      std::lock_guard l(mu);
      seen.push_back(host + " " + std::string(r.msg.target()));
    }
    if (host == "127.0.0.4") {
      // Much longer than the fixture's 300 ms check limit, so the client is the one that gives up.
      sleepFor(hang.get_token(), 5s);
      return;
    }
    w.header().set("Content-Type", "application/json");
    if (host == "127.0.0.2") {
      w.writeHeader(503);
    } else if (host == "127.0.0.3" && r.msg.target() == "/gopro/camera/state") {
      // The fraction matters: the status endpoint is expected to cut 77.9 down to 77, not round it
      // to 78.
      w.write(R"({"status":{"2":1,"70":77.9},"settings":{}})");
    } else if (host == "127.0.0.6") {
      w.write("not json");
    } else {
      w.write("{}");
    }
  }
};

struct CameraFixture : EndpointFixture {
  explicit CameraFixture(uint16_t port, std::function<void(APIServerOptions&)> tweak = nullptr)
      : EndpointFixture([&](APIServerOptions& o) {
          o.cameras.finder.goproPort = port;
          o.cameras.finder.webPort = port;
          o.cameras.finder.checkTimeout = 300ms;
          o.cameras.finder.commandTimeout = 2s;
          if (tweak) tweak(o);
        }) {}
  void arp(const std::string& rows) {
    dir.write("arp", "IP address       HW type     Flags       HW address            Mask     Device\n" + rows);
  }
  void leases(const std::string& rows, bool fallbackFile = false) {
    dir.write(fallbackFile ? "dnsmasq.leases" : "dhcp.leases", rows);
  }
};

TEST(CameraSearch, CandidatesFromARPAndLeases) {
  CameraFixture f(1);
  f.arp(
      "127.0.0.2        0x1         0x2         D4:32:60:aa:bb:cc     *        br-lan\n"
      "127.0.0.9        0x1         0x2         00:11:22:33:44:55     *        br-lan\n"
      "short line\n");
  f.leases(
      "1700000000 d4:32:60:aa:bb:cc 127.0.0.2 * 01:d4\n"          // same address as in ARP: once
      "1700000000 00:aa:bb:cc:dd:ee 127.0.0.3 C1234567890123 *\n"  // serial-number host name
      "1700000000 00:aa:bb:cc:dd:ef 127.0.0.5 c123 *\n"            // too short for a serial
      "1700000000 F4:DD:9E:00:00:01 127.0.0.8 phone *\n"           // GoPro MAC prefix
      "1700000000 00:aa:bb:cc:dd:f0 127.0.0.7 DJI-Mavic *\n"
      "1700000000 00:aa:bb:cc:dd:f1 http://evil.example/x gopro-fake *\n"  // not an address
      "1700000000 00:aa:bb:cc:dd:f2 127.0.0.10 my-GoPro *\n"
      "three fields only\n");
  testing::LogCapture logs;
  CameraFinder finder(f.opts.cameras.finder);
  EXPECT_EQ(finder.findCameraIPs("GoPro"),
            (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.8", "127.0.0.10"}));
  EXPECT_TRUE(logs.contains("[CAMERA] Found GoPro candidate in ARP: d4:32:60:aa:bb:cc (IP: 127.0.0.2)"));
  EXPECT_TRUE(logs.contains("[CAMERA] Found GoPro candidate in leases by serial pattern: c1234567890123 (IP: 127.0.0.3)"));
  EXPECT_TRUE(logs.contains("[CAMERA] Found GoPro candidate in leases by MAC OUI f4:dd:9e: f4:dd:9e:00:00:01 (IP: 127.0.0.8)"));
  EXPECT_TRUE(logs.contains("[CAMERA] Found brand GoPro in leases by hostname: my-gopro (IP: 127.0.0.10)"));
  EXPECT_TRUE(logs.contains("[CAMERA] Candidate IPs for GoPro: [127.0.0.2 127.0.0.3 127.0.0.8 127.0.0.10]"));
  EXPECT_EQ(finder.findCameraIPs("DJI"), (std::vector<std::string>{"127.0.0.7"}));
  EXPECT_TRUE(finder.findCameraIPs("RunCam").empty());
  EXPECT_TRUE(logs.contains("[CAMERA] Candidate IPs for RunCam: []"));

  // The second lease file serves only when the first cannot be read.
  std::filesystem::remove(f.dir.path() / "dhcp.leases");
  f.leases("0 00:00:00:00:00:01 127.0.0.11 runcam-5 *\n", true);
  EXPECT_EQ(finder.findCameraIPs("RunCam"), (std::vector<std::string>{"127.0.0.11"}));
  std::filesystem::remove(f.dir.path() / "arp");
  std::filesystem::remove(f.dir.path() / "dnsmasq.leases");
  EXPECT_TRUE(finder.findCameraIPs("GoPro").empty());
}

// Both tables come through the Env's files, so they need not be on the disk.
TEST(CameraFinder, ReadsTheTablesThroughTheEnv) {
  Env env = Env::system();
  env.files.read = [](const std::filesystem::path& p, size_t) -> Result<std::string> {
    if (p == "/no-such-proc/arp") return std::string("IP address HW type Flags HW address Mask Device\n"
                                                      "127.0.0.21 0x1 0x2 d4:32:60:00:00:21 * br-lan\n");
    if (p == "/no-such-tmp/b.leases") return std::string("0 00:aa:bb:cc:dd:22 127.0.0.22 my-gopro *\n");
    return fail("open " + p.string() + ": no such file or directory");
  };
  CameraFinder finder({.arpPath = "/no-such-proc/arp",
                       .leasePaths = {"/no-such-tmp/a.leases", "/no-such-tmp/b.leases"},
                       .env = &env});
  EXPECT_EQ(finder.findCameraIPs("GoPro"), (std::vector<std::string>{"127.0.0.21", "127.0.0.22"}));
}

TEST(CameraEndpoints, StatusFindsTheFirstAnsweringGoPro) {
  FakeCameras cams;
  CameraFixture f(cams.port());
  f.arp("127.0.0.4 0x1 0x2 d4:32:60:00:00:04 * br-lan\n"   // silent: gives up after the check limit
        "127.0.0.2 0x1 0x2 d4:32:60:00:00:02 * br-lan\n"   // answers 503
        "127.0.0.3 0x1 0x2 d4:32:60:00:00:03 * br-lan\n"   // the camera
        "127.0.0.6 0x1 0x2 d4:32:60:00:00:06 * br-lan\n");  // never checked
  testing::LogCapture logs;
  auto w = f.get("/api/action-camera/status?brand=GoPro");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headerValue("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            "{\"batteryPct\":77,\"brand\":\"GoPro\",\"connected\":true,\"ip\":\"127.0.0.3\",\"sdSpaceGB\":null,"
            "\"status\":\"idle\"}\n");
  EXPECT_TRUE(logs.contains("[CAMERA] GoPro response received. Status: 503"));
  // Stops at the colon because the error text after it is not part of the check.
  EXPECT_TRUE(logs.contains("[CAMERA] GoPro active check failed on http://127.0.0.4:" + std::to_string(cams.port()) +
                            "/gopro/camera/state: "));
  // rfind with position 0 matches only at the start of the entry, so this is a "does not begin
  // with" test on the address.
  for (const auto& r : cams.requests()) EXPECT_EQ(r.rfind("127.0.0.6", 0), std::string::npos) << r;

  // A camera whose state answer is not JSON is connected with an unknown battery.
  f.arp("127.0.0.6 0x1 0x2 d4:32:60:00:00:06 * br-lan\n");
  EXPECT_EQ(f.get("/api/action-camera/status?brand=GoPro").body(),
            "{\"batteryPct\":null,\"brand\":\"GoPro\",\"connected\":true,\"ip\":\"127.0.0.6\",\"sdSpaceGB\":null,"
            "\"status\":\"idle\"}\n");
}

TEST(CameraEndpoints, StatusWithoutCamera) {
  // No table has been written, so the search has no candidates to try.
  CameraFixture f(1);
  EXPECT_EQ(f.get("/api/action-camera/status?brand=DJI").body(), "{\"brand\":\"DJI\",\"connected\":false}\n");
  // A GoPro that streams counts as connected even when it does not answer.
  f.registry.addOrUpdate(Stream{.id = "live/gopro", .sourceNode = "self"});
  // Shows that the lookup does not expire records: an hour-old stream still counts.
  f.clock.advance(1h);  // however old the record is
  EXPECT_EQ(f.get("/api/action-camera/status?brand=GoPro").body(),
            "{\"batteryPct\":null,\"brand\":\"GoPro\",\"connected\":true,\"ip\":\"\",\"sdSpaceGB\":null,"
            "\"status\":\"streaming\"}\n");

  // The broken pair is passed over, "%43" and "+" are decoded, and the first of the two brands
  // wins.
  EXPECT_EQ(f.get("/api/action-camera/status?x=%zz&brand=Run%43am+X&brand=GoPro").body(),
            "{\"brand\":\"RunCam X\",\"connected\":false}\n");
  // A brand that is present but empty is treated as missing.
  auto missing = f.get("/api/action-camera/status?other=1&brand=");
  EXPECT_EQ(missing.status(), 400);
  EXPECT_EQ(missing.body(), "Missing brand parameter\n");
  // Status accepts only GET and control only POST.
  EXPECT_EQ(f.post("/api/action-camera/status?brand=GoPro", "").status(), 405);
  EXPECT_EQ(f.get("/api/action-camera/control").status(), 405);
  // Well-formed JSON, but an array and not an object, so no fields can be read from it.
  auto bad = f.post("/api/action-camera/control", "[]");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "Invalid request body\n");
  // No candidate exists and, unlike status, control does not accept the registered stream as a
  // substitute, because it needs an address to send to.
  auto offline = f.post("/api/action-camera/control", R"({"brand":"GoPro","action":"record-start"})");
  EXPECT_EQ(offline.status(), 404);
  EXPECT_EQ(offline.body(), "Action camera GoPro not connected or offline\n");
}

TEST(CameraEndpoints, ControlRelaysTheShutterCommand) {
  FakeCameras cams;
  CameraFixture f(cams.port());
  const std::string port = std::to_string(cams.port());
  f.arp("127.0.0.3 0x1 0x2 d4:32:60:00:00:03 * br-lan\n");
  f.leases("0 00:00:00:00:00:07 127.0.0.7 dji-mini *\n0 00:00:00:00:00:09 127.0.0.9 sony-cam *\n");
  // "pause" and a missing action both map to stop, and the "BRAND" key shows that field names
  // match regardless of case.
  struct Case {
    const char* body;
    std::string url;
  } cases[] = {
      {R"({"brand":"GoPro","action":"record-start"})", "http://127.0.0.3:" + port + "/gopro/camera/shutter/start"},
      {R"({"brand":"GoPro","action":"record-stop"})", "http://127.0.0.3:" + port + "/gopro/camera/shutter/stop"},
      {R"({"brand":"GoPro","action":"pause"})", "http://127.0.0.3:" + port + "/gopro/camera/shutter/stop"},
      {R"({"brand":"GoPro"})", "http://127.0.0.3:" + port + "/gopro/camera/shutter/stop"},
      {R"({"BRAND":"DJI","action":"record-start"})", "http://127.0.0.7:" + port + "/dji/camera/shutter/start"},
  };
  for (const auto& c : cases) {
    auto w = f.post("/api/action-camera/control", c.body);
    EXPECT_EQ(w.status(), 200) << c.body;
    std::string ip = c.url.substr(7, 9);
    EXPECT_EQ(w.body(), "{\"cameraIp\":\"" + ip + "\",\"status\":\"success\",\"targetUrl\":\"" + c.url + "\"}\n");
    auto seen = cams.requests();
    ASSERT_FALSE(seen.empty());
    // The search may have sent its own check first, so only the last request has to be the
    // command. The URL's path starts at the first slash after position 7.
    EXPECT_EQ(seen.back(), ip + " " + c.url.substr(c.url.find('/', 7)));
  }
  // A brand with no command URL: the camera is found but nothing can be sent to it.
  auto sony = f.post("/api/action-camera/control", R"({"brand":"Sony","action":"record-start"})");
  EXPECT_EQ(sony.status(), 502);
  EXPECT_EQ(sony.body(), "Failed to relay command to camera: Get \"\": unsupported protocol scheme \"\"\n");
}

TEST(CameraEndpoints, MockAndEmulationAnswerWithoutTraffic) {
  FakeCameras cams;
  // Exactly one of the two flags is set in each round, so each is shown to be enough by itself.
  for (bool emu : {false, true}) {
    CameraFixture f(cams.port(), [&](APIServerOptions& o) {
      o.emuMode = emu;
      o.mockMode = !emu;
    });
    // Points at an address where a fake would answer, so the empty request list at the end proves
    // that nothing was sent and not merely that nothing was found.
    f.arp("127.0.0.3 0x1 0x2 d4:32:60:00:00:03 * br-lan\n");
    // The brand is echoed unchecked; the other values are fixed.
    EXPECT_EQ(f.get("/api/action-camera/status?brand=Insta360").body(),
              "{\"batteryPct\":88,\"brand\":\"Insta360\",\"connected\":true,\"ip\":\"192.168.1.99\",\"mock\":true,"
              "\"sdSpaceGB\":184,\"status\":\"idle\"}\n");
    EXPECT_EQ(f.post("/api/action-camera/control", R"({"brand":"GoPro","action":"record-start"})").body(),
              "{\"mock\":true,\"msg\":\"Mock action 'record-start' sent to GoPro\",\"status\":\"success\"}\n");
  }
  EXPECT_TRUE(cams.requests().empty());
}

TEST(CameraSearch, TCPCheckErrors) {
  // A port that was just free: nothing listens there.
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  s.reset();
  auto r = tcpConnectCheck("127.0.0.1", port, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(tcpConnectCheck("not-an-ip", 80, 1s).error().text, "dial tcp not-an-ip:80: invalid address");

  FakeCameras cams;
  EXPECT_TRUE(tcpConnectCheck("127.0.0.5", cams.port(), 1s));
}

// The group on a router of its own, with only what it is handed: its routes, which of them run
// on the workers, and the mock camera it answers for in emulation.
TEST(CameraEndpoints, RegistersItsRoutesAloneOnARouter) {
  FakeClock clock;
  StreamRegistry registry{clock};
  std::stop_source stop;
  CameraEndpoints endpoints(CameraEndpointsDeps{.registry = registry, .stop = [&] { return stop.get_token(); }},
                            CameraEndpointsOptions{.emuMode = true});
  Router router;
  endpoints.registerRoutes(router);
  // A GET of the control route, which takes only POST, is refused at once.
  testing::expectBlocking(router, {{"/api/action-camera/control", false, true}, {"/api/action-camera/status", true, true}});

  RecordingWriter status;
  router.serve(status, makeRequest(http::verb::get, "/api/action-camera/status?brand=GoPro"));
  EXPECT_EQ(status.body(),
            "{\"batteryPct\":88,\"brand\":\"GoPro\",\"connected\":true,\"ip\":\"192.168.1.99\",\"mock\":true,"
            "\"sdSpaceGB\":184,\"status\":\"idle\"}\n");
  RecordingWriter none;
  router.serve(none, makeRequest(http::verb::get, "/api/streams"));
  EXPECT_EQ(none.status(), 404) << "another group's route";
}

}  // namespace
}  // namespace velorand
