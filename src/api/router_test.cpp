#include "api/router.h"

#include <gtest/gtest.h>

#include "api/recording_writer.h"

namespace velorand {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  Router router_;
  std::string hit_;
  RouterTest() {
    router_.handle("/api/streams", [this](ResponseWriter&, const IncomingRequest&) { hit_ = "streams"; });
    router_.handle("/whip/", [this](ResponseWriter&, const IncomingRequest&) { hit_ = "whip"; });
    router_.handle("/whip/special/", [this](ResponseWriter&, const IncomingRequest&) { hit_ = "special"; });
    router_.handle("/", [this](ResponseWriter&, const IncomingRequest&) { hit_ = "ui"; });
  }
  RecordingWriter serve(const std::string& target) {
    RecordingWriter w;
    hit_.clear();
    router_.serve(w, makeRequest(http::verb::get, target));
    return w;
  }
};

TEST_F(RouterTest, ExactAndLongestPrefixMatching) {
  struct Case {
    const char* target;
    const char* hit;
  } cases[] = {
      {"/api/streams", "streams"}, {"/api/streams/", "ui"}, {"/whip/cam1", "whip"},
      {"/whip/special/x", "special"}, {"/anything", "ui"},  {"/api/streams?x=1", "streams"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.target);
    EXPECT_EQ(hit_, c.hit) << c.target;
  }
}

TEST_F(RouterTest, RedirectsToCleanPathAndSubtreeSlash) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/whip", "/whip/"},         {"/whip?a=b", "/whip/?a=b"},       {"//api//streams", "/api/streams"},
      {"/x/../api/streams", "/api/streams"}, {"/%2e%2e/etc/passwd", "/etc/passwd"}, {"/a/./b?q", "/a/b?q"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.target);
    EXPECT_EQ(w.status(), 301) << c.target;
    EXPECT_EQ(w.headerValue("Location"), c.location) << c.target;
    EXPECT_EQ(hit_, "") << c.target;
  }
}

TEST(RouterNoUI, UnmatchedIs404PageNotFound) {
  Router router;
  router.handle("/api/streams", [](ResponseWriter& w, const IncomingRequest&) { w.write("x"); });
  RecordingWriter w;
  router.serve(w, makeRequest(http::verb::get, "/"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.headerValue("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, RequestsThatMayBlockAreToldApart) {
  Router router;
  auto nothing = [](ResponseWriter&, const IncomingRequest&) {};
  router.handle("/api/info", nothing, Router::Blocking::OnWrite);
  router.handle("/api/route", nothing, Router::Blocking::Yes);
  router.handle("/whep/", nothing, Router::Blocking::Yes);
  router.handle("/", nothing);
  struct Case {
    http::verb method;
    const char* target;
    bool want;
  } cases[] = {
      {http::verb::get, "/api/info", false},     {http::verb::head, "/api/info", false},
      {http::verb::post, "/api/info", true},     {http::verb::post, "/api/route", true},
      {http::verb::get, "/whep/cam1", true},     {http::verb::options, "/whep/cam1", false},
      {http::verb::post, "/whep//cam1", false},  // only a redirect to the clean path
      {http::verb::post, "/dashboard.js", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(router.mayBlock(makeRequest(c.method, c.target)), c.want)
        << http::to_string(c.method) << " " << c.target;
}

TEST(Router, BodyLimitsComeFromTheRouteAndOnlyForMethodsThatCarryOne) {
  Router router;
  auto nothing = [](ResponseWriter&, const IncomingRequest&) {};
  router.handle("/api/route", nothing, Router::Blocking::Yes, 100);
  router.handle("/api/streams", nothing);
  router.handle("/whep/", nothing, Router::Blocking::Yes, 200);
  router.handle("/", nothing);
  struct Case {
    http::verb method;
    const char* target;
    size_t want;
  } cases[] = {
      {http::verb::post, "/api/route", 100},   {http::verb::put, "/api/route", 100},
      {http::verb::get, "/api/route", 0},      {http::verb::head, "/api/route", 0},
      {http::verb::options, "/api/route", 0},  {http::verb::post, "/api/streams", 0},
      {http::verb::post, "/whep/cam1", 200},   {http::verb::patch, "/whep/cam1/x", 200},
      {http::verb::post, "/whep//cam1", 0},  // only a redirect to the clean path
      {http::verb::post, "/anything", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(router.bodyLimit(makeRequest(c.method, c.target)), c.want)
        << http::to_string(c.method) << " " << c.target;
  Router empty;
  EXPECT_EQ(empty.bodyLimit(makeRequest(http::verb::post, "/x")), 0u);
}

}  // namespace
}  // namespace velorand
