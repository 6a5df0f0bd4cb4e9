#include "api/stream_endpoints.h"

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/endpoint_test_util.h"
#include "base/json_reader.h"
#include "crypto/producer_identity.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using testing::EndpointFixture;

// Reads in binary so that comparisons are exact to the byte. A file that cannot be opened gives an
// empty string instead of an error, so a missing file shows up as a failed comparison.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the smallest record the registry tests need. It sets no time, since the tests count a
// stream's age from the moment it is added to the registry.
Stream stream(std::string id, std::string node = "self") {
  Stream s;
  s.id = std::move(id);
  s.sourceNode = std::move(node);
  return s;
}

TEST(StreamEndpoints, StreamListLeavesOutStaleRecords) {
  EndpointFixture f;
  auto empty = f.get("/api/streams");
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "[]\n");
  EXPECT_EQ(empty.headerValue("Content-Type"), "application/json");

  f.registry.addOrUpdate(stream("old"));
  f.clock.advance(1s);
  f.registry.addOrUpdate(stream("new"));
  f.clock.stepWall(1h);  // the wall clock being set changes no age
  f.clock.advance(14s);  // old is exactly 15 s old: still listed
  auto both = f.get("/api/streams").body();
  EXPECT_NE(both.find("\"ID\":\"old\""), std::string::npos) << both;
  EXPECT_NE(both.find("\"ID\":\"new\""), std::string::npos) << both;
  f.clock.advance(1s);  // old is 16 s old
  auto w = f.get("/api/streams");
  EXPECT_EQ(w.body(), "[" + streamToJSON(*f.registry.get("new")) + "]\n");
}

TEST(StreamEndpoints, StreamListIsBuiltAtMostOnceASecondAndOldListsHeldBySlowReadersAreBounded) {
  EndpointFixture f;
  // Records that escape to six bytes a character: a list of them is some megabytes.
  auto big = [](size_t i) {
    std::string id = std::to_string(i);
    return Stream{.id = id + std::string(kMaxStreamIDBytes - id.size(), '<'), .sourceNode = std::string(64, '&'),
                  .sourceIP = "10.0.0." + std::to_string(i % 250), .tq = 200};
  };
  size_t next = 0;
  auto grow = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) f.registry.addOrUpdateRemote(big(next++));
  };
  grow(600);
  RecordingWriter first = f.get("/api/streams");
  const size_t listBytes = first.body().size();
  ASSERT_GT(listBytes, kMaxOldStreamListBytes / 2);
  EXPECT_LT(listBytes, f.registry.bytes()) << "the list is bounded by the registry's byte total";

  // Within the second, a changed registry gives the same list.
  grow(1);
  f.clock.advance(999ms);
  EXPECT_TRUE(f.get("/api/streams").body() == first.body()) << "rebuilt within the second";
  f.clock.advance(1ms);
  RecordingWriter second = f.get("/api/streams");
  EXPECT_FALSE(second.body() == first.body()) << "not rebuilt after a second";

  // Readers still hold the first and second lists: past the old lists' bound the current one
  // is served until a reader lets go of its own.
  grow(1);
  f.clock.advance(1s);
  EXPECT_TRUE(f.get("/api/streams").body() == second.body()) << "a third list was built beside two held ones";
  first = RecordingWriter();
  RecordingWriter third = f.get("/api/streams");
  EXPECT_FALSE(third.body() == second.body()) << "not rebuilt once a reader let go";
  EXPECT_NE(third.body().find("\"ID\":\"601"), std::string::npos);
}

TEST(StreamEndpoints, AnnounceStoresWhatTheBodySays) {
  EndpointFixture f;
  struct Case {
    const char* body;
    int status;
    const char* storedID;  // nullptr: nothing stored
  } cases[] = {
      {"{}", 200, ""},
      {R"({"ID":"cam2","SOURCENODE":"n7","sourceMac":"aa:bb"} trailing garbage)", 200, "cam2"},
      {"", 400, nullptr},
      {"not json", 400, nullptr},
      {R"({"id":5})", 400, nullptr},
      {"[1,2]", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto w = f.post("/api/announce", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(w.body(), "{\"status\":\"success\"}\n");
      auto s = f.registry.get(c.storedID);
      ASSERT_TRUE(s) << c.body;
      EXPECT_EQ(s->status, "online");
      EXPECT_EQ(s->lastSeen, f.clock.now());
      EXPECT_TRUE(s->localAnnounced) << "this node's announcer would not announce it";
    } else {
      EXPECT_EQ(w.body(), "Invalid request body\n") << c.body;
      EXPECT_EQ(w.headerValue("X-Content-Type-Options"), "nosniff");
    }
  }
  auto s = f.registry.get("cam2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sourceNode, "n7");
  EXPECT_EQ(s->sourceMAC, "aa:bb");
  EXPECT_EQ(f.registry.size(), 2u);
  EXPECT_EQ(f.registry.countLocalAnnounced(), 2u);
}

TEST(StreamEndpoints, AnnouncedStreamsAreCappedInBytes) {
  EndpointFixture f;
  auto announce = [&](const std::string& id, size_t macBytes) {
    return f.post("/api/announce", R"({"id":")" + id + R"(","sourceNode":")" + std::string(kMaxStreamHolderBytes, '>') +
                                       R"(","sourceMac":")" + std::string(macBytes, '&') + "\"}");
  };
  auto longID = [](size_t i) {
    std::string id = std::to_string(i);
    return id + std::string(kMaxStreamIDBytes - id.size(), '<');
  };
  size_t stored = 0;
  while (announce(longID(stored), kMaxStreamMACBytes).status() == 200) ASSERT_LT(++stored, kMaxAnnouncedStreams);
  EXPECT_LE(f.registry.localAnnouncedBytes(), kMaxAnnouncedBytes);
  EXPECT_GT(f.registry.localAnnouncedBytes(), kMaxAnnouncedBytes / 2);
  // Small ones fill what room is left (how much depends on the machine's string sizes), and
  // then are refused as well.
  std::string refusedID;
  for (size_t i = 0; refusedID.empty(); ++i) {
    ASSERT_LT(i, 64u) << "small announcements were never refused";
    const std::string id = "small-" + std::to_string(i);
    auto r = announce(id, 0);
    if (r.status() == 200) {
      ++stored;
      continue;
    }
    EXPECT_EQ(r.status(), 429);
    EXPECT_EQ(r.body(),
              "Too many announced streams (limit 1024, or 1024 KiB of them); announce again once some expire\n");
    refusedID = id;
  }
  EXPECT_EQ(f.registry.countLocalAnnounced(), stored);
  // A held id refreshes as long as it does not grow; once some shrink, a new one may come in.
  EXPECT_EQ(announce(longID(0), kMaxStreamMACBytes).status(), 200);
  size_t shrunk = 0;
  do {
    ASSERT_LT(shrunk, 16u) << "shrinking records never made room";
    EXPECT_EQ(announce(longID(shrunk++), 0).status(), 200);
  } while (announce(refusedID, 0).status() != 200);
  EXPECT_EQ(f.registry.get(longID(0))->sourceMAC, "");
  EXPECT_LE(f.registry.localAnnouncedBytes(), kMaxAnnouncedBytes);
}

// Streams announced through the API are capped; streams of this node and streams heard from
// other nodes take no share of the cap, and ids already announced may always refresh.
TEST(StreamEndpoints, AnnouncedStreamsAreCapped) {
  EndpointFixture f;
  testing::LogCapture logs;
  f.registry.addOrUpdate(Stream{.id = "own", .sourceNode = "self"});
  f.registry.addOrUpdate(Stream{.id = "heard", .sourceNode = "n7", .sourceIP = "10.0.0.7", .tq = 200});
  auto announce = [&](const std::string& id, const std::string& holder = "LOCAL-CLIENT") {
    return f.post("/api/announce", R"({"id":")" + id + R"(","sourceNode":")" + holder + "\"}");
  };
  for (size_t i = 0; i < kMaxAnnouncedStreams; ++i) {
    // A client may name any holder; the cap counts them all.
    auto w = announce("cam" + std::to_string(i), i % 2 ? "LOCAL-CLIENT" : "phone-" + std::to_string(i));
    ASSERT_EQ(w.status(), 200) << "announcement " << i << ": " << w.body();
  }
  EXPECT_EQ(f.registry.size(), kMaxAnnouncedStreams + 2);

  for (const char* id : {"one-too-many", "own", "heard"}) {
    auto refused = announce(id);
    EXPECT_EQ(refused.status(), 429) << id;
    EXPECT_EQ(refused.body(),
              "Too many announced streams (limit 1024, or 1024 KiB of them); announce again once some expire\n");
    EXPECT_EQ(refused.headerValue("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(f.registry.get("one-too-many"));
  EXPECT_EQ(f.registry.get("own")->sourceNode, "self");
  EXPECT_EQ(f.registry.get("heard")->sourceNode, "n7");
  size_t capLines = 0;
  for (const auto& l : logs.lines())
    capLines += l.find("[API] announce refused: 1024 streams announced") != std::string::npos;
  EXPECT_EQ(capLines, 1u) << "the refusal is logged once, not per request";

  // A known id still refreshes at the cap.
  f.clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(announce("cam5").status(), 200);
  EXPECT_EQ(f.registry.get("cam5")->lastSeen, f.clock.now());

  // Once the janitor drops stale announcements there is room again.
  f.registry.sweep(std::chrono::seconds(10));
  EXPECT_EQ(f.registry.size(), 1u);
  EXPECT_EQ(announce("one-too-many").status(), 200);
}

TEST(StreamEndpoints, RouteAnswersOnlyOnceTheWorkerTookTheID) {
  EndpointFixture f;
  std::atomic<bool> answered = false;
  RecordingWriter w;
  std::jthread client([&] {
    w = f.post("/api/route", "");
    answered = true;
  });
  // Nothing has taken the id yet, so the request is still waiting.
  EXPECT_FALSE(testing::waitUntil([&] { return answered.load(); }, 100ms));
  std::stop_source st;
  auto id = f.req.recv(st.get_token());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");
  ASSERT_TRUE(testing::waitUntil([&] { return answered.load(); })) << "route request never answered";
  client.join();
  EXPECT_EQ(w.status(), 202);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.headerValue("Content-Type"), "");

  std::jthread worker([&](std::stop_token t) {
    auto v = f.req.recv(t);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "cam9");
  });
  EXPECT_EQ(f.post("/api/route", R"({"streamId":"cam9"})").status(), 202);
}

// Nobody receives from the queue, so only the stop signal can end the request. The stop may come
// before or during the wait, and both orders must give 503.
TEST(StreamEndpoints, RouteGivesUpWhenTheAgentStops) {
  EndpointFixture f;
  std::jthread stopper([&] { f.stop.request_stop(); });
  EXPECT_EQ(f.post("/api/route", R"({"streamId":"x"})").status(), 503);
}

TEST(StreamEndpoints, ARouteRequestTheWorkerDoesNotTakeInTimeIsToldToComeBack) {
  EndpointFixture f([](APIServerOptions& o) { o.streams.routeHandOff = std::chrono::milliseconds(100); });
  auto w = f.post("/api/route", R"({"streamId":"x"})");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "routing worker busy, retry later\n");
  EXPECT_EQ(w.headerValue("Retry-After"), "1");
  EXPECT_FALSE(f.req.tryRecv()) << "the id was left queued after the client was told to come back";
}

TEST(StreamEndpoints, InfoReportsAndRenames) {
  EndpointFixture f;
  // Set before the first request, because the address found is kept for a second and the clock
  // stands still in this test. Loopback is listed first to show that it is passed over.
  f.interfaces = {
      {.name = "lo", .addrs = {{.ip = "127.0.0.1", .netmask = "255.0.0.0", .ipv4 = 0x7f000001}}},
      {.name = "eth0", .addrs = {{.ip = "10.1.2.3", .netmask = "255.255.255.0", .ipv4 = 0x0a010203}}},
  };
  auto w = f.get("/api/info");
  EXPECT_EQ(w.body(), "{\"ap_ip\":\"10.1.2.3\",\"name\":\"n1\",\"version\":\"0.1.19\"}\n");
  EXPECT_EQ(w.headerValue("Content-Type"), "application/json");

  // Bodies that name nothing change nothing; names unusable in the files the name ends up in
  // are refused with the reason.
  struct Case {
    // Held as a string, not a pointer, because the last case builds its body at run time.
    std::string body;
    int status;
    const char* answer;  // nullptr: the info object with the old name
  } cases[] = {
      {R"({"name":""})", 200, nullptr},
      {"junk", 200, nullptr},
      {R"({"name":"../../etc/x"})", 400, "Invalid node name: the name holds a path separator"},
      {R"({"name":"a\\b"})", 400, "Invalid node name: the name holds a path separator"},
      {R"({"name":"a\nb"})", 400, "Invalid node name: the name holds a control character"},
      {R"({"name":"a\u007fb"})", 400, "Invalid node name: the name holds a control character"},
      {R"({"name":")" + std::string(65, 'x') + "\"}", 400, "Invalid node name: the name is longer than 64 bytes"},
  };
  // The cases share one server, so a name wrongly accepted in one of them would also show in the
  // answers that follow and in the checks after the loop.
  for (const auto& c : cases) {
    auto r = f.post("/api/info", c.body);
    EXPECT_EQ(r.status(), c.status) << c.body;
    if (c.answer)
      EXPECT_EQ(r.body(), std::string(c.answer) + "\n");
    else
      EXPECT_EQ(r.body(), "{\"ap_ip\":\"10.1.2.3\",\"name\":\"n1\",\"version\":\"0.1.19\"}\n") << c.body;
  }
  EXPECT_EQ(f.server->nodeName(), "n1");
  // Neither file exists until a rename is accepted, so a refused name must be turned down before
  // the first write.
  EXPECT_FALSE(std::filesystem::exists(f.opts.nodeNameFile));
  EXPECT_FALSE(std::filesystem::exists(f.opts.systemNameFile));

  auto renamed = f.post("/api/info", R"({"Name":"Alpha Team <2>"})");
  // The angle brackets are escaped in the JSON answer only; both files hold the name's plain
  // bytes. The member is spelled "Name" to show that case does not matter.
  EXPECT_NE(renamed.body().find("\"name\":\"Alpha Team \\u003c2\\u003e\""), std::string::npos) << renamed.body();
  EXPECT_EQ(readFile(f.opts.nodeNameFile), "Alpha Team <2>");
  EXPECT_EQ(readFile(f.opts.systemNameFile), "Alpha Team <2>");
  EXPECT_EQ(f.server->nodeName(), "Alpha Team <2>");
  // The configuration answer comes from a different endpoint, so this shows that the new name is
  // shared and not kept by the info handler alone.
  EXPECT_NE(f.get("/api/debug/config").body().find("\"nodeName\":\"Alpha Team \\u003c2\\u003e\""), std::string::npos);
  // A GET never renames.
  f.call(http::verb::get, "/api/info", R"({"name":"other"})");
  EXPECT_EQ(f.server->nodeName(), "Alpha Team <2>");

  // The longest name accepted; a shorter one then replaces every byte of it.
  EXPECT_EQ(f.post("/api/info", R"({"name":")" + std::string(64, 'y') + "\"}").status(), 200);
  EXPECT_EQ(readFile(f.opts.nodeNameFile), std::string(64, 'y'));
  EXPECT_EQ(f.post("/api/info", R"({"name":"z"})").status(), 200);
  EXPECT_EQ(readFile(f.opts.nodeNameFile), "z");
  EXPECT_EQ(readFile(f.opts.systemNameFile), "z");
}

// Renames from many clients at once, with a reader watching both name files throughout: every
// read finds one whole accepted name, never an empty or mixed file, and in the end both files
// hold the name the node answers with.
TEST(StreamEndpoints, ConcurrentRenamesLeaveBothFilesWholeAndInAgreement) {
  EndpointFixture f;
  constexpr int kThreads = 8, kRenames = 20;
  // For t = 2 and i = 5 the tail is (35 + 2) % 40 = 37 letters "c" after "t2-5-". The prefix makes
  // each of the 160 names unique, and the longest possible, 6 + 39 = 45 bytes, stays under the
  // 64-byte limit.
  auto nameOf = [](int t, int i) {
    // Lengths differ from rename to rename, so a file mixing two writes cannot pass as a name.
    return "t" + std::to_string(t) + "-" + std::to_string(i) + "-" +
           std::string((i * 7 + t) % 40, static_cast<char>('a' + t));
  };
  // Filled before any thread starts and only read afterwards, so the reader can search it without
  // a lock.
  std::set<std::string> accepted;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRenames; ++i) accepted.insert(nameOf(t, i));

  std::atomic<bool> done = false;
  std::vector<std::string> bad;  // reader only
  size_t reads = 0;
  std::thread reader([&] {
    while (!done) {
      for (const auto* p : {&f.opts.nodeNameFile, &f.opts.systemNameFile}) {
        if (!std::filesystem::exists(*p)) continue;  // before the first rename
        std::string got = readFile(*p);
        // Counted so that the test cannot pass merely because the reader never found a file to
        // look at.
        ++reads;
        if (!accepted.contains(got)) bad.push_back(got);
      }
    }
  });
  {
    // Leaving this block joins all the writers, so the reader is told to stop only after the last
    // rename has been answered.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kRenames; ++i)
          EXPECT_EQ(f.post("/api/info", R"({"name":")" + nameOf(t, i) + "\"}").status(), 200);
      });
  }
  done = true;
  reader.join();
  // The message, including bad.front(), is evaluated only when the expectation fails, and then the
  // list has at least one element.
  EXPECT_TRUE(bad.empty()) << bad.size() << " reads found no whole name, e.g. \"" << bad.front() << "\"";
  EXPECT_GT(reads, 0u);
  // Which rename comes last depends on scheduling, so the server's own name is taken as the
  // reference and both files are compared with it.
  const std::string final = f.server->nodeName();
  EXPECT_TRUE(accepted.contains(final)) << final;
  EXPECT_EQ(readFile(f.opts.nodeNameFile), final);
  EXPECT_EQ(readFile(f.opts.systemNameFile), final);
  EXPECT_NE(f.get("/api/info").body().find("\"name\":\"" + final + "\""), std::string::npos);
  // Nothing of the temporary files is left beside the name files.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path()))
    entries += e.path().filename().string().find(".tmp") != std::string::npos;
  EXPECT_EQ(entries, 0u);
}

TEST(StreamEndpoints, AccessPointAddressPreference) {
  // The number repeats the text with the first octet highest: 0x0a000005 is 10.0.0.5. The two must
  // agree, as nothing here derives one from the other.
  auto v4 = [](std::string ip, uint32_t raw, std::string mask = "255.255.255.0") {
    return IfAddress{.ip = std::move(ip), .netmask = std::move(mask), .ipv4 = raw};
  };
  NetInterface lo{.name = "lo", .addrs = {v4("127.0.0.1", 0x7f000001, "255.0.0.0")}};
  NetInterface eth{.name = "eth0", .addrs = {v4("10.0.0.5", 0x0a000005)}};
  // The IPv6 address stands first, so the search has to go on past it within the same interface.
  NetInterface phy{.name = "phy1-ap0", .addrs = {{.v6 = true, .ip = "fe80::1", .netmask = "ffff:ffff:ffff:ffff::"},
                                                 v4("192.168.2.1", 0xc0a80201)}};
  NetInterface br{.name = "br-ahwlan", .addrs = {v4("192.168.1.1", 0xc0a80101)}};
  // Carries the most preferred name but no IPv4 address, so the choice must move on to phy1-ap0
  // and not end with an empty answer.
  NetInterface brNoV4{.name = "br-ahwlan", .addrs = {{.v6 = true, .ip = "fe80::2", .netmask = "ffff::"}}};
  // An IPv4 address in its IPv6-mapped form counts as IPv4 and is reported in dotted form, without
  // the "::ffff:" prefix.
  NetInterface mapped{.name = "wlan9", .addrs = {{.v6 = true, .ip = "::ffff:172.16.0.9", .netmask = "ffff::"}}};
  // An address without a netmask is skipped even when it is the only candidate besides loopback.
  NetInterface noMask{.name = "tun0", .addrs = {v4("10.9.9.9", 0x0a090909, "")}};
  struct Case {
    std::vector<NetInterface> ifaces;
    const char* want;
  } cases[] = {
      {{lo, eth, phy, br}, "192.168.1.1"},
      {{lo, eth, brNoV4, phy}, "192.168.2.1"},
      {{lo, eth}, "10.0.0.5"},
      {{lo, mapped}, "172.16.0.9"},
      {{lo, noMask}, ""},
      {{lo}, ""},
      {{}, ""},
  };
  // In the first two cases the winner is listed last, so the interface name decides and not the
  // position in the list.
  for (const auto& c : cases) EXPECT_EQ(accessPointAddress(c.ifaces), c.want);
}

TEST(StreamEndpoints, TopologyPutsThisNodeFirst) {
  EndpointFixture f;
  // The voltage and percentage appear in this node's entry; the third reading does not.
  f.battery.update(12.5, 80, 0.3);
  auto w = f.get("/api/topology");
  EXPECT_EQ(w.body(),
            "[{\"MACAddress\":\"n1\",\"Name\":\"n1\",\"NextHop\":\"Direct\",\"TQ\":255,\"batteryPct\":80,\"batteryV\":12.5},"
            "{\"MACAddress\":\"mock-mac-1\",\"Name\":\"Mock-Node-1\",\"NextHop\":\"mock-hop-1\",\"TQ\":250},"
            "{\"MACAddress\":\"mock-mac-2\",\"Name\":\"Mock-Node-2\",\"NextHop\":\"mock-hop-2\",\"TQ\":180}]\n");
  EXPECT_EQ(w.headerValue("Content-Type"), "application/json");
}

TEST(StreamEndpoints, TopologyFallsBackToSelfWhenBatctlFails) {
  // The path names no program, so running it fails and the handler has to build its answer without
  // the mesh.
  EndpointFixture f(nullptr, MeshWatcherOptions{.batctlPath = "/nonexistent/batctl"});
  testing::LogCapture logs;
  auto w = f.get("/api/topology");
  EXPECT_EQ(w.status(), 200);
  // No battery reading was given in this test, so the entry has no battery members, unlike in the
  // test above.
  EXPECT_EQ(w.body(), "[{\"MACAddress\":\"n1\",\"Name\":\"n1\",\"NextHop\":\"Direct\",\"TQ\":255}]\n");
  bool logged = false;
  // Only the start and end of the message are compared, because the reason between them comes from
  // the failed call and can differ between systems.
  for (const auto& l : logs.lines())
    logged |= l.find("Error getting topology: failed to get batctl output: ") != std::string::npos &&
              l.find(". Returning self only.") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(StreamEndpoints, NetworkSettingIsStoredAndNeverEchoesThePassword) {
  EndpointFixture f;
  auto before = f.get("/api/mesh/network");
  EXPECT_EQ(before.body(),
            "{\"configured\":true,\"networkHash\":\"" + sha256Hex("default") + "\",\"networkName\":\"default\"}\n");
  EXPECT_EQ(before.headerValue("Content-Type"), "application/json");

  // A file left readable by others is narrowed to the owner when the password is written.
  { std::ofstream(f.opts.streams.networkConfigFile) << "old"; }
  ::chmod(f.opts.streams.networkConfigFile.c_str(), 0644);

  auto put = f.call(http::verb::put, "/api/mesh/network", R"({"networkName":"mesh \"q\" \\ b","networkPass":""})");
  EXPECT_EQ(put.status(), 200);
  EXPECT_EQ(put.body(), "{\"configured\":true,\"networkHash\":\"" + sha256Hex("mesh \"q\" \\ b") +
                            "\",\"networkName\":\"mesh \\\"q\\\" \\\\ b\"}\n");
  EXPECT_EQ(put.body().find("defaultpass"), std::string::npos);
  std::string file = readFile(f.opts.streams.networkConfigFile);
  EXPECT_EQ(file, R"({"networkName":"mesh \"q\" \\ b","networkPass":"defaultpass"})");
  auto parsed = parseJSON(file);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("networkName").as_string(), "mesh \"q\" \\ b");
  struct stat st{};
  ASSERT_EQ(::stat(f.opts.streams.networkConfigFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto s = f.server->streams().getNetwork();
  EXPECT_EQ(s.pass, "defaultpass");

  for (const char* bad : {"nope", R"({"networkPass":"x"})", R"({"networkName":7})"}) {
    auto w = f.post("/api/mesh/network", bad);
    EXPECT_EQ(w.status(), 400) << bad;
    EXPECT_EQ(w.body(), "Invalid network configuration payload\n");
    EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(f.server->streams().getNetwork().name, "mesh \"q\" \\ b");
}

// The setting is read by requests the reactor answers: a read during the file's write (a flash
// sync can take seconds) gets the old setting instead of waiting.
TEST(StreamEndpoints, NetworkReadsDoNotWaitForTheSettingsWrite) {
  EndpointFixture f;
  std::vector<std::future<NetworkSetting>> pending;  // after the fixture: a waiting read ends first
  std::vector<std::string> seenDuringWrite;
  f.env.files.replace = [&](const std::filesystem::path&, std::string_view, mode_t) -> Result<> {
    pending.push_back(std::async(std::launch::async, [&] { return f.server->streams().getNetwork(); }));
    if (pending.back().wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      seenDuringWrite.push_back(pending.back().get().name);
    } else {
      ADD_FAILURE() << "a read waited for the setting's file write";
    }
    return {};
  };
  EXPECT_EQ(f.post("/api/mesh/network", R"({"networkName":"m2","networkPass":"p2"})").status(), 200);
  EXPECT_EQ(seenDuringWrite, (std::vector<std::string>{"default"}));
  EXPECT_EQ(f.server->streams().getNetwork().name, "m2");
}

// The dashboard's charts read the sampler's ring from any page (it changes nothing), with GET
// only.
TEST(StreamEndpoints, HistoryAnswersTheRingAndTakesOnlyGet) {
  EndpointFixture f;
  f.history.record({.links = {{"aa:bb:cc:dd:ee:02", 200}}, .batteryPercent = 87, .batteryVoltage = 3.91, .streams = 2});
  f.clock.advance(std::chrono::seconds(20));
  auto w = f.get("/api/history");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"intervalSeconds":10,"capacity":360,"samples":[{"agoSeconds":20,"batteryPercent":87,)"
                      R"("batteryVoltage":3.91,"streams":2,"viewers":0,"tq":{"aa:bb:cc:dd:ee:02":200}}]})"
                      "\n");
  EXPECT_EQ(w.header()[http::field::content_type], "application/json");

  IncomingRequest other = makeRequest(http::verb::get, "/api/history");
  other.msg.set(http::field::origin, "https://elsewhere.example");
  RecordingWriter fromOtherSite;
  f.handler(fromOtherSite, other);
  EXPECT_EQ(fromOtherSite.status(), 200);

  for (auto m : {http::verb::post, http::verb::put, http::verb::delete_}) {
    auto refused = f.call(m, "/api/history", "{}");
    EXPECT_EQ(refused.status(), 405) << m;
    EXPECT_EQ(refused.header()[http::field::allow], "GET, HEAD") << m;
  }
}

// A full hour with 64 originators in every sample is an answer of some 600 KB: slow readers may
// not make the agent hold one per request.
TEST(StreamEndpoints, HistoryIsBuiltAtMostOnceASecondAndOldAnswersHeldBySlowReadersAreBounded) {
  EndpointFixture f;
  HistoryReading full;
  for (int i = 0; i < 64; ++i) full.links.push_back({"aa:bb:cc:dd:" + std::to_string(10 + i) + ":ff", 255});
  for (size_t i = 0; i < MeshHistory::kDefaultCapacity; ++i) {
    f.history.record(full);
    f.clock.advance(10s);
  }
  std::vector<RecordingWriter> held;
  held.push_back(f.get("/api/history"));
  const std::string first = held.back().body();
  ASSERT_GT(first.size(), kMaxOldHistoryBytes / 4);
  EXPECT_NE(first.find(R"({"agoSeconds":3600,)"), std::string::npos);

  f.clock.advance(999ms);
  EXPECT_EQ(f.get("/api/history").body(), first) << "rebuilt within the second";
  f.clock.advance(1ms);
  EXPECT_NE(f.get("/api/history").body(), first) << "not rebuilt after a second";

  // Each second a reader that keeps its answer: once they hold more than the bound, the newest
  // answer is served until one lets go.
  bool stopped = false;
  for (int i = 0; i < 64 && !stopped; ++i) {
    f.clock.advance(1s);
    RecordingWriter w = f.get("/api/history");
    stopped = w.body() == held.back().body();
    if (!stopped) held.push_back(std::move(w));
  }
  ASSERT_TRUE(stopped) << "answers kept being built beside " << held.size() << " held ones";
  size_t bytes = 0;
  for (auto& h : held) bytes += h.body().size();
  EXPECT_GT(bytes, kMaxOldHistoryBytes);
  EXPECT_LE(bytes - held.back().body().size(), kMaxOldHistoryBytes) << "stopped early";
  const std::string last = held.back().body();
  held.erase(held.begin(), held.begin() + 2);
  EXPECT_NE(f.get("/api/history").body(), last) << "not rebuilt once readers let go";
}

TEST(StreamEndpoints, GPSAndStreamControl) {
  EndpointFixture f;
  f.gps.update(51.5, -0.25, 30, 1.5, true, 7);
  auto w = f.get("/api/gps");
  JSONWriter want;
  writeGPS(want, f.gps.getData());
  EXPECT_EQ(w.body(), want.take() + "\n");

  // Without a governor there is nobody to apply a preset to.
  EXPECT_EQ(f.post("/api/stream/control", R"({"streamId":"cam1","action":"throttle"})").status(), 503);

  std::stop_source st;
  ProcessGovernor governor(st.get_token());
  EndpointFixture g(nullptr, MeshWatcherOptions{.mock = true}, &governor);
  for (const char* body : {R"({"streamId":"cam1","action":"throttle"})", "garbage"}) {
    auto r = g.post("/api/stream/control", body);
    EXPECT_EQ(r.status(), 200) << body;
    EXPECT_EQ(r.body(), "{\"status\":\"success\"}\n");
  }
}

// The group on a router of its own, with only what it is handed: its routes, which of them run
// on the workers, and the node name it shares with the server.
TEST(StreamEndpoints, RegistersItsRoutesAloneOnARouter) {
  testing::TempDir dir;
  FakeClock clock;
  StreamRegistry registry{clock};
  MeshWatcher watcher(MeshWatcherOptions{.mock = true});
  GPSData gps{clock};
  BatteryData battery{clock};
  Channel<std::string> req;
  NodeName name("n1", dir.path() / "node_name.txt", dir.path() / "velorand_name");
  Env env = testing::envWithClock(clock);
  env.interfaces = [] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); };
  std::stop_source stop;
  StreamEndpoints endpoints(
      StreamEndpointsDeps{.node = {registry, watcher, nullptr, gps, battery, req},
                          .name = name,
                          .env = env,
                          .stop = [&] { return stop.get_token(); }},
      StreamEndpointsOptions{.networkName = "default",
                             .networkPass = "startpass",
                             .defaultNetworkPass = "defaultpass",
                             .networkConfigFile = dir.path() / "network_config.json"});
  Router router;
  endpoints.registerRoutes(router);
  // A GET of a route that takes only POST is refused at once.
  testing::expectBlocking(router, {{"/api/streams", false, false},
                                   {"/api/stream/control", false, true},
                                   {"/api/topology", true, true},
                                   {"/api/route", false, true},
                                   {"/api/info", false, true},
                                   {"/api/gps", false, false},
                                   {"/api/history", false, false},
                                   {"/api/announce", false, false},
                                   {"/api/mesh/network", false, true}});

  RecordingWriter renamed;
  IncomingRequest r = makeRequest(http::verb::post, "/api/info");
  r.msg.body() = R"({"name":"n2"})";
  router.serve(renamed, r);
  EXPECT_EQ(renamed.body(), "{\"ap_ip\":\"\",\"name\":\"n2\",\"version\":\"0.1.19\"}\n");
  EXPECT_EQ(name.get(), "n2");
  RecordingWriter none;
  router.serve(none, makeRequest(http::verb::get, "/api/audit"));
  EXPECT_EQ(none.status(), 404) << "another group's route";
  EXPECT_EQ(endpoints.getNetwork().pass, "startpass");
}

}  // namespace
}  // namespace velorand
