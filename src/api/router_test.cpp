/*
 * Exercises the router on its own, with requests from makeRequest and answers kept by
 * RecordingWriter. Handlers only note a name or do next to nothing, so a test sees which route was
 * chosen rather than what an endpoint does. The first tests check matching, redirects and the 404
 * through serve. The later ones put questions to mayBlock, bodyLimit and methodsFor, and the last
 * compares those answers with what serve does for the same request.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include "api/recording_writer_test_util.h"

namespace velorand {
namespace {

// Registers one exact route, two nested prefixes and a catch-all "/". The handlers capture this
// and leave their name in hit_.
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
  // Clearing hit_ first means an empty value afterwards proves that no handler ran, which the
  // redirect test relies on.
  RecordingWriter serve(const std::string& target) {
    RecordingWriter w;
    hit_.clear();
    router_.serve(w, makeRequest(http::verb::get, target));
    return w;
  }
};

// "/api/streams/" lands on "ui" because an exact pattern does not cover the same path with a slash
// added, leaving "/" as the only prefix that fits. "/whip/special/x" fits three prefixes and takes
// the longest.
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

// "/%2e%2e/etc/passwd" is decoded to "/../etc/passwd" before the router sees it, so encoded dots
// are cleaned like plain ones. Queries must survive the redirect, even a bare "?q" without a
// value.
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

// Needs a router without "/", since that prefix would catch any path starting with a slash and the
// 404 would not be reached.
TEST(RouterNoUI, UnmatchedIs404PageNotFound) {
  Router router;
  router.handle("/api/streams", [](ResponseWriter& w, const IncomingRequest&) { w.write("x"); });
  RecordingWriter w;
  router.serve(w, makeRequest(http::verb::get, "/"));
  expectPlainTextError(w, 404, "404 page not found");
}

// "/api/info" tells GET and HEAD from POST through OnWrite, whereas "/whep/" blocks even for GET.
// OPTIONS is false there because preflights are sorted out before the route lookup.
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

// PUT and POST share the limit of 100 because bodyLimit looks at the route's size and not at its
// method set. Routes registered without a size give 0.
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
  // With no routes at all, match finds nothing and the limit falls back to 0.
  Router empty;
  EXPECT_EQ(empty.bodyLimit(makeRequest(http::verb::post, "/x")), 0u);
}

TEST(Router, RoutesThatChangeStateTakeOnlyTheirMethods) {
  Router router;
  std::string hit;
  // name is captured by value because the parameter is gone once mark returns; hit is captured by
  // reference so that handlers write to the test's variable.
  auto mark = [&](const char* name) { return [&hit, name](ResponseWriter&, const IncomingRequest&) { hit = name; }; };
  // With no GET among the reads, HEAD is not added either, so Allow is just "POST".
  router.handle("/api/route", mark("route"), Router::Blocking::Yes, 100, RouteMethods::only({}, {http::verb::post}));
  router.handle("/api/info", mark("info"), Router::Blocking::OnWrite, 100,
                RouteMethods::only({http::verb::get}, {http::verb::post}));
  // PUT is listed before POST here, yet the refusal must read "GET, HEAD, POST, PUT", as the order
  // comes from kVerbs. Blocking::No on a route with writes also shows that changing state and
  // blocking are independent.
  router.handle("/api/mesh/network", mark("network"), Router::Blocking::No, 100,
                RouteMethods::only({http::verb::get}, {http::verb::put, http::verb::post}));
  router.handle("/whip/", mark("whip"), Router::Blocking::Yes, 100, RouteMethods::anyChanging());
  router.handle("/", mark("ui"));
  struct Case {
    http::verb method;
    const char* target;
    const char* hit;      // nullptr: refused with 405
    const char* allow;    // the Allow header of the refusal
    bool changesState;
    bool mayBlock;
  } cases[] = {
      {http::verb::post, "/api/route", "route", "", true, true},
      {http::verb::get, "/api/route", nullptr, "POST", false, false},  // an <img src> must not act
      {http::verb::head, "/api/route", nullptr, "POST", false, false},
      {http::verb::put, "/api/route", nullptr, "POST", false, false},
      {http::verb::get, "/api/info", "info", "", false, false},
      {http::verb::head, "/api/info", "info", "", false, false},  // GET brings HEAD along
      {http::verb::post, "/api/info", "info", "", true, true},
      {http::verb::delete_, "/api/info", nullptr, "GET, HEAD, POST", false, false},
      {http::verb::put, "/api/mesh/network", "network", "", true, false},
      {http::verb::patch, "/api/mesh/network", nullptr, "GET, HEAD, POST, PUT", false, false},
      {http::verb::get, "/whip/cam1", "whip", "", false, true},
      {http::verb::patch, "/whip/cam1", "whip", "", true, true},
      {http::verb::delete_, "/whip/cam1", "whip", "", true, true},
      {http::verb::delete_, "/anything", "ui", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    hit.clear();
    RecordingWriter w;
    const IncomingRequest r = makeRequest(c.method, c.target);
    router.serve(w, r);
    // The allow column is compared only for refusals; rows that reach a handler leave it empty.
    if (c.hit) {
      EXPECT_EQ(hit, c.hit);
    } else {
      EXPECT_EQ(hit, "");
      EXPECT_EQ(w.status(), 405);
      EXPECT_EQ(w.body(), "Method not allowed\n");
      EXPECT_EQ(w.headerValue("Allow"), c.allow);
    }
    // methodsFor depends on the path alone, so it is non-null for refused methods too. A refused
    // method reports no state change, as its bit is not among the writes.
    const RouteMethods* m = router.methodsFor(r);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->changesState(c.method), c.changesState);
    EXPECT_EQ(router.mayBlock(r), c.mayBlock);
  }
  // Preflights change nothing, and a redirect or a missing route has no methods of its own.
  EXPECT_FALSE(router.methodsFor(makeRequest(http::verb::options, "/api/route"))->changesState(http::verb::options));
  EXPECT_EQ(router.methodsFor(makeRequest(http::verb::post, "//api/route")), nullptr);
  // Without the subtree check in routeFor, "/whip" would fall through to "/" and report the
  // methods of "ui".
  EXPECT_EQ(router.methodsFor(makeRequest(http::verb::post, "/whip")), nullptr);
  EXPECT_TRUE(router.methodsFor(makeRequest(http::verb::post, "/api/info"))->changing());
  // "/app" is caught by "/", registered with the default readOnly methods, hence a non-null result
  // that changes nothing.
  EXPECT_FALSE(router.methodsFor(makeRequest(http::verb::post, "/app"))->changing());
  // A router lacking the catch-all is needed to get nullptr for a clean path.
  Router bare;
  bare.handle("/api/streams", mark("streams"));
  EXPECT_EQ(bare.methodsFor(makeRequest(http::verb::post, "/nowhere")), nullptr);
}

}  // namespace
}  // namespace velorand
