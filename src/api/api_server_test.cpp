#include "api/api_server.h"
#include "api/endpoint_test_util.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "api/recording_writer_test_util.h"
#include "api/static_files.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  testing::TempDir ui;
  StreamRegistry registry;
  MeshWatcher watcher{MeshWatcherOptions{.mock = true}};
  GPSData gps;
  BatteryData battery;
  Channel<std::string> req, reroute;
  std::vector<std::string> waited;
  bool ready = false;
  APIServerOptions opts;
  std::unique_ptr<APIServer> server;
  HTTPHandler handler;

  explicit Fixture(std::function<void(APIServerOptions&)> tweak = nullptr) {
    ui.write("index.html", "<html>app</html>");
    ui.write("apple", "fruit");
    ui.write("js/app.js", "console.log(1)");
    ui.write("docs/readme.txt", "0123456789");
    ui.write("docs/b&<x>.css", "b{}");
    opts.nodeName = "n1";
    opts.uiPath = ui.path().string();
    opts.streams.networkName = "default";
    opts.streams.networkPass = "pw";
    opts.mediaUpstream = "127.0.0.1:1";  // nothing listens there
    if (tweak) tweak(opts);
    server = std::make_unique<APIServer>(
        APIServerDeps{{registry, watcher, nullptr, gps, battery, req}, reroute,
                      [this](const std::string& id, Duration limit, Duration interval) {
                        waited.push_back(id + " " + std::to_string(limit.count()) + " " +
                                         std::to_string(interval.count()));
                        return ready;
                      }},
        opts);
    handler = server->handler();
  }

  // Runs one request to completion on the calling thread. Each call has a fresh writer, so nothing
  // carries over between requests except the server's own state and the log.
  RecordingWriter get(const std::string& target, http::verb method = http::verb::get, bool tls = false,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    RecordingWriter w;
    IncomingRequest r = makeRequest(method, target, tls);
    for (auto& [k, v] : headers) r.msg.set(k, v);
    handler(w, r);
    return w;
  }
};

// A path without an extension that matches no file gets the index page, so the dashboard's own
// links survive a reload. A missing asset such as /app/app.js (the real one is under js/) gets a
// 404, since HTML in place of a script would only fail later in the browser. Paths starting with
// /api get a 404 too, even /apix.
TEST(APIServerUI, SinglePageMappingAndFallbacks) {
  Fixture f;
  testing::LogCapture logs;
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/app", 200, "<html>app</html>"},
      {"/app/", 200, "<html>app</html>"},
      {"/", 200, "<html>app</html>"},
      {"/app/settings", 200, "<html>app</html>"},
      {"/deep/link/page", 200, "<html>app</html>"},
      {"/app/js/app.js", 200, "console.log(1)"},
      {"/apple", 200, "fruit"},
      {"/app/app.js", 404, "404 page not found\n"},
      {"/api/nothing", 404, "404 page not found\n"},
      {"/api", 404, "404 page not found\n"},
      {"/apix", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto w = f.get(c.target);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
  EXPECT_TRUE(logs.contains("[API] MISSING ASSET: /app/app.js (404, no SPA fallback)"));
  EXPECT_TRUE(logs.contains("[API] INSECURE REQ: node.local /app (No redirect)"));
  // API misses must not show up in the log as dashboard requests or missing assets.
  EXPECT_FALSE(logs.contains("/api/nothing"));
  EXPECT_FALSE(logs.contains("/apix"));
  // The third argument marks the request as having come over TLS, which selects the other log
  // wording.
  f.get("/apple", http::verb::get, true);
  EXPECT_TRUE(logs.contains("[API] SECURE REQ: node.local /apple"));
  EXPECT_EQ(f.get("/app/js/app.js").headerValue("Content-Type"), "text/javascript; charset=utf-8");
}

TEST(APIServerUI, RequestLinesAreLoggedAtMostTwentyASecondAndTheRestCounted) {
  testing::TempDir ui;
  ui.write("index.html", "<html>app</html>");
  testing::EndpointFixture f([&](APIServerOptions& o) { o.uiPath = ui.path().string(); });
  testing::LogCapture logs;
  auto lines = [&] {
    size_t n = 0;
    for (const auto& l : logs.lines()) n += l.find("INSECURE REQ") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 100; ++i) EXPECT_EQ(f.get("/page" + std::to_string(i)).status(), 200);
  EXPECT_EQ(lines(), 20u);
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(f.get("/next").status(), 200);
  EXPECT_TRUE(logs.contains("[API] INSECURE REQ: node.local /next (No redirect) (80 request line(s) left out before it)"));
}

TEST(APIServerUI, FileServerRedirectsListsAndRanges) {
  Fixture f;
  auto idx = f.get("/index.html");
  EXPECT_EQ(idx.status(), 301);
  // Both redirects are relative: "./" seen from /index.html is "/", and "docs/" seen from /docs is
  // "/docs/".
  EXPECT_EQ(idx.headerValue("Location"), "./");
  auto dir = f.get("/docs");
  EXPECT_EQ(dir.status(), 301);
  EXPECT_EQ(dir.headerValue("Location"), "docs/");
  auto list = f.get("/docs/");
  EXPECT_EQ(list.status(), 200);
  // In the link the angle brackets are percent-encoded and the ampersand stays; in the visible
  // text all three become HTML entities.
  EXPECT_NE(list.body().find("<a href=\"b&%3Cx%3E.css\">b&amp;&lt;x&gt;.css</a>"), std::string::npos) << list.body();
  EXPECT_NE(list.body().find("<a href=\"readme.txt\">readme.txt</a>"), std::string::npos);

  // Both bounds are inclusive, so 2-4 is three bytes.
  auto part = f.get("/docs/readme.txt", http::verb::get, false, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), "234");
  EXPECT_EQ(part.headerValue("Content-Range"), "bytes 2-4/10");
  // A suffix range counts from the end: the last 3 of 10 bytes are offsets 7 to 9.
  auto suffix = f.get("/docs/readme.txt", http::verb::get, false, {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.body(), "789");
  // Several ranges come back as one multipart body in which each part carries its own
  // Content-Range and type.
  auto multi = f.get("/docs/readme.txt", http::verb::get, false, {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(multi.status(), 206);
  EXPECT_NE(multi.headerValue("Content-Type").find("multipart/byteranges; boundary="), std::string::npos);
  EXPECT_NE(multi.body().find("Content-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"),
            std::string::npos);
  // A start past the end cannot be satisfied; the answer names the real size, 10, so the client
  // can ask again. A malformed range is refused with the same status.
  auto beyond = f.get("/docs/readme.txt", http::verb::get, false, {{"Range", "bytes=50-"}});
  EXPECT_EQ(beyond.status(), 416);
  EXPECT_EQ(beyond.headerValue("Content-Range"), "bytes */10");
  EXPECT_EQ(f.get("/docs/readme.txt", http::verb::get, false, {{"Range", "bytes=x"}}).status(), 416);

  // Replays the validators of a full answer: either one alone yields a 304, while a date older
  // than the file yields the whole file again.
  auto full = f.get("/docs/readme.txt");
  ASSERT_EQ(full.status(), 200);
  auto again = f.get("/docs/readme.txt", http::verb::get, false, {{"If-Modified-Since", full.headerValue("Last-Modified")}});
  EXPECT_EQ(again.status(), 304);
  EXPECT_EQ(again.body(), "");
  auto etag = f.get("/docs/readme.txt", http::verb::get, false, {{"If-None-Match", full.headerValue("ETag")}});
  EXPECT_EQ(etag.status(), 304);
  auto old = f.get("/docs/readme.txt", http::verb::get, false, {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(old.status(), 200);
}

// Tries plain, percent-encoded and mixed climbs, with and without the /app prefix, because
// decoding and prefix removal each could bring a ".." back.
TEST(APIServerUI, NoPathLeavesTheUIDirectory) {
  Fixture f;
  f.ui.write("../secret-outside", "leak");  // a sibling of the UI directory
  for (const char* target : {"/../secret-outside", "/app/../../secret-outside", "/%2e%2e/secret-outside",
                             "/app/%2e%2e%2f%2e%2e%2fsecret-outside", "/..%2fsecret-outside"}) {
    auto w = f.get(target);
    EXPECT_EQ(w.body().find("leak"), std::string::npos) << target;
    // A redirect to a tidied path is acceptable in itself, so it is followed one step to see what
    // it leads to.
    if (w.status() == 301) {
      auto next = f.get(w.headerValue("Location"));
      EXPECT_EQ(next.body().find("leak"), std::string::npos) << target;
    }
  }
  // The file server itself also refuses to climb, whatever path it is handed.
  RecordingWriter w;
  // Calls the file server directly, so the handler's own path mapping cannot be what stops the
  // climb.
  serveStaticFile(w, makeRequest(http::verb::get, "/x"), f.ui.path(), "/../secret-outside");
  EXPECT_EQ(w.status(), 404);
}

// The 200 for /nowhere and for an API path shows that the answer does not depend on a route's
// existing or accepting the method.
TEST(APIServerCors, OptionsAnsweredEverywhereWithoutRouting) {
  Fixture f;
  for (const char* target : {"/whep/cam1", "/nowhere", "/api/streams"}) {
    auto w = f.get(target, http::verb::options);
    EXPECT_EQ(w.status(), 200) << target;
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(w.headerValue("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.headerValue("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(w.headerValue("Access-Control-Allow-Headers"), "Content-Type");
  }
  EXPECT_TRUE(f.waited.empty());
  // Ordinary answers need the header as well, or a browser would withhold them from a page of
  // another origin.
  EXPECT_EQ(f.get("/nowhere").headerValue("Access-Control-Allow-Origin"), "*");
}

TEST(APIServerUI, EmptyUIPathServesNothing) {
  Fixture f([](APIServerOptions& o) { o.uiPath = ""; });
  // Starts after the server is built, so only lines logged by the request itself are counted.
  testing::LogCapture logs;
  auto w = f.get("/");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_TRUE(logs.lines().empty());
}

TEST(APIServerWHEP, ReadinessWaitOnlyForKnownStreamsOnPost) {
  Fixture f;
  testing::LogCapture logs;
  Stream s;
  s.id = "cam1";
  s.sourceNode = "self";
  f.registry.addOrUpdate(s);
  // The trailing slash is not part of the stream id: the wait below is for "cam1".
  auto w = f.get("/whep/cam1/", http::verb::post);
  EXPECT_EQ(w.status(), 502);  // the media server is down
  EXPECT_EQ(w.body(), "");
  ASSERT_EQ(f.waited.size(), 1u);
  // 10 s and 250 ms, both counted in nanoseconds.
  EXPECT_EQ(f.waited[0], "cam1 10000000000 250000000");
  EXPECT_TRUE(logs.contains("[PROXY] cam1 not ready after 10s \u2014 forwarding anyway"));
  EXPECT_TRUE(logs.contains("[PROXY] POST /cam1/whep -> http://127.0.0.1:1/cam1/whep"));

  // A GET for a known stream and a POST for an unknown one must both go without a wait, so the
  // count stays at one.
  f.get("/whep/cam1", http::verb::get);
  f.get("/whep/unknown", http::verb::post);
  EXPECT_EQ(f.waited.size(), 1u);

  // Emulation skips the wait even for a registered stream.
  Fixture emu([](APIServerOptions& o) { o.emuMode = true; });
  emu.registry.addOrUpdate(s);
  emu.get("/whep/cam1", http::verb::post);
  EXPECT_TRUE(emu.waited.empty());
}

TEST(APIServerPorts, HTTPSPortChoice) {
  struct Case {
    int64_t flag;
    bool emu;
    int64_t want;
  } cases[] = {{0, true, 4433}, {0, false, 443}, {8443, true, 8443}, {8443, false, 8443}};
  for (const auto& c : cases) {
    Fixture f([&](APIServerOptions& o) {
      o.httpsPortFlag = c.flag;
      o.emuMode = c.emu;
    });
    EXPECT_EQ(f.server->httpsPort(), c.want);
  }
}

}  // namespace
}  // namespace velorand
