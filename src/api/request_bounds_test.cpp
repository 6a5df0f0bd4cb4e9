// The bounds on what clients hand the JSON endpoints: body size and the length of the texts
// that the agent keeps, queues or logs. Every refused request must leave no trace.
#include <gtest/gtest.h>

#include "api/endpoint_test_util.h"
#include "api/request_body.h"

namespace velorand {
namespace {

using testing::EndpointFixture;

// An emulation-mode server (so that the reroute hook and mock cameras answer) whose two queues
// are drained by a stand-in routing worker.
struct BoundsRig {
  EndpointFixture f{[](APIServerOptions& o) {
    o.emuMode = true;
    o.mediaUpstream = "127.0.0.1:1";  // nothing listens there: proxied requests answer 502
  }};
  testing::RoutingStandIn routing{f};
  size_t takenCount() { return routing.takenCount(); }
};

// A JSON object of exactly `size` bytes: the given members and a padding member.
std::string bodyOfSize(const std::string& members, size_t size) {
  std::string head = "{" + members + (members.empty() ? "" : ",") + R"("pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST(RequestBounds, JSONBodiesLargerThanTheLimitAreRefusedOnEveryJSONRoute) {
  struct Case {
    const char* target;
    http::verb method;
    std::string members;  // what makes a body of the route's limit acceptable
    int statusAtLimit;
  } cases[] = {
      {"/api/stream/control", http::verb::post, R"("streamId":"cam1")", 503},  // no governor here
      {"/api/announce", http::verb::post, R"("id":"cam1")", 200},
      {"/api/route", http::verb::post, R"("streamId":"cam1")", 202},
      {"/api/info", http::verb::post, R"("name":"n2")", 200},
      {"/api/mesh/network", http::verb::put, R"("networkName":"m")", 200},
      {"/api/mesh/network", http::verb::post, R"("networkName":"m")", 200},
      {"/api/service/control", http::verb::post, R"("service":"none","action":"x")", 202},
      {"/api/debug/reroute", http::verb::post, R"("streamId":"cam1")", 202},
      {"/api/support/report", http::verb::post, R"("title":"t","description":"d")", 201},
      {"/api/action-camera/control", http::verb::post, R"("brand":"GoPro","action":"record-start")", 200},
  };
  BoundsRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(http::to_string(c.method)));
    const size_t takenBefore = rig.takenCount();
    const size_t auditBefore = rig.f.audit.getEvents().size();
    const size_t streamsBefore = rig.f.registry.size();
    auto over = rig.f.call(c.method, c.target, bodyOfSize(c.members, kMaxJSONBodyBytes + 1));
    EXPECT_EQ(over.status(), 413);
    EXPECT_EQ(over.body(), "Request body too large (limit 65536 bytes)\n");
    EXPECT_EQ(over.headerValue("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rig.takenCount(), takenBefore);
    EXPECT_EQ(rig.f.audit.getEvents().size(), auditBefore);
    EXPECT_EQ(rig.f.registry.size(), streamsBefore);

    EXPECT_EQ(rig.f.call(c.method, c.target, bodyOfSize(c.members, kMaxJSONBodyBytes)).status(), c.statusAtLimit);
  }
  // Routes that read no body do not care how large it is.
  EXPECT_EQ(rig.f.call(http::verb::get, "/api/info", bodyOfSize("", kMaxJSONBodyBytes + 1)).status(), 200);
  EXPECT_EQ(rig.f.call(http::verb::get, "/api/mesh/network", bodyOfSize("", kMaxJSONBodyBytes + 1)).status(), 200);
}

TEST(RequestBounds, ClientTextLongerThanItsBoundIsRefused) {
  auto text = [](size_t n) { return std::string(n, 'x'); };
  struct Case {
    std::string target;
    std::string body;
    int status;
    const char* refusal;  // the body of a 400; nullptr: accepted
  } cases[] = {
      {"/api/route", R"({"streamId":")" + text(256) + "\"}", 202, nullptr},
      {"/api/route", R"({"streamId":")" + text(257) + "\"}", 400, "streamId too long (limit 256 bytes)"},
      {"/api/stream/control", R"({"streamId":")" + text(256) + "\"}", 503, nullptr},
      {"/api/stream/control", R"({"streamId":")" + text(257) + "\"}", 400, "streamId too long (limit 256 bytes)"},
      {"/api/debug/reroute", R"({"streamId":")" + text(256) + "\"}", 202, nullptr},
      {"/api/debug/reroute", R"({"streamId":")" + text(257) + "\"}", 400, "streamId too long (limit 256 bytes)"},
      {"/api/announce", R"({"id":")" + text(256) + R"(","sourceNode":")" + text(256) + R"(","sourceMac":")" + text(64) +
                            "\"}",
       200, nullptr},
      {"/api/announce", R"({"id":")" + text(257) + "\"}", 400, "id too long (limit 256 bytes)"},
      {"/api/announce", R"({"id":"a","sourceNode":")" + text(257) + "\"}", 400, "sourceNode too long (limit 256 bytes)"},
      {"/api/announce", R"({"id":"b","sourceMac":")" + text(65) + "\"}", 400, "sourceMac too long (limit 64 bytes)"},
      {"/api/service/control", R"({"service":")" + text(64) + R"(","action":")" + text(64) + "\"}", 202, nullptr},
      {"/api/service/control", R"({"service":")" + text(65) + R"(","action":"restart"})", 400,
       "service too long (limit 64 bytes)"},
      {"/api/service/control", R"({"service":"velorand","action":")" + text(65) + "\"}", 400,
       "action too long (limit 64 bytes)"},
      // Multi-byte characters count by their bytes: 86 euro signs are 258 bytes.
      {"/api/route", R"({"streamId":")" + [] {
         std::string s;
         for (int i = 0; i < 86; ++i) s += "\xE2\x82\xAC";
         return s;
       }() + "\"}",
       400, "streamId too long (limit 256 bytes)"},
      // The WHEP readiness wait takes its stream id from the path.
      {"/whep/" + text(256), "v=0", 502, nullptr},
      {"/whep/" + text(257) + "/", "v=0", 400, "stream id too long (limit 256 bytes)"},
  };
  BoundsRig rig;
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40) + " " + c.body.substr(0, 40));
    const size_t takenBefore = rig.takenCount();
    const size_t auditBefore = rig.f.audit.getEvents().size();
    const size_t streamsBefore = rig.f.registry.size();
    auto w = rig.f.post(c.target, c.body);
    EXPECT_EQ(w.status(), c.status);
    if (!c.refusal) continue;
    EXPECT_EQ(w.body(), std::string(c.refusal) + "\n");
    EXPECT_EQ(rig.takenCount(), takenBefore);
    EXPECT_EQ(rig.f.audit.getEvents().size(), auditBefore);
    EXPECT_EQ(rig.f.registry.size(), streamsBefore);
  }
  // What was accepted went where it should, whole.
  EXPECT_TRUE(rig.f.registry.get(text(256)));
  EXPECT_EQ(rig.f.audit.getEvents().size(), 1u);
  EXPECT_FALSE(logs.contains("RECEIVED RESTART"));
}

}  // namespace
}  // namespace velorand
