#include "api/media_proxy.h"

#include <thread>

#include <gtest/gtest.h>

#include "api/recording_writer.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

TEST(MediaProxy, TargetRewriting) {
  struct Case {
    const char* path;
    const char* target;
  } cases[] = {
      {"/whip/cam1", "/cam1/whip"},           {"/whep/live/gopro/", "/live/gopro/whep"},
      {"/whip/whep/x", "/x/whep"},            {"/whep/cam1/", "/cam1/whep"},
      {"/whip/a/whep/b", "/a/whep/b/whep"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyTargetFor(c.path).path(), c.target) << c.path;
}

// A stand-in media server that echoes what reached it.
struct Upstream {
  HttpServer server;
  std::stop_source stop;
  std::jthread thread;
  Upstream()
      : server(
            [](ResponseWriter& w, const IncomingRequest& r) {
              w.header().set("Location", "/cam1/whep/session-1");
              w.header().set("Connection", "X-Secret");
              w.header().set("X-Secret", "hop");
              w.header().set("Content-Type", "application/sdp");
              w.writeHeader(201);
              w.write(r.method() + " " + std::string(r.msg.target()) + "\nhost=" + r.header("Host") +
                      "\nxff=" + r.header("X-Forwarded-For") + "\nkeep=" + r.header("Keep-Alive") +
                      "\nbody=" + r.msg.body());
            },
            nullptr) {
    EXPECT_TRUE(server.Listen(0));
    thread = std::jthread([this] { server.Serve(stop.get_token()); });
  }
  ~Upstream() {
    stop.request_stop();
    thread.join();
  }
};

TEST(MediaProxy, RelaysBothWaysAndDropsHopHeaders) {
  Upstream up;
  MediaProxy proxy("127.0.0.1:" + std::to_string(up.server.port()));
  testing::LogCapture logs;
  IncomingRequest r = makeRequest(http::verb::post, "/whep/cam1/?token=a");
  r.msg.set("X-Forwarded-For", "192.0.2.1");
  r.msg.set("Keep-Alive", "timeout=5");
  r.msg.body() = "v=0 offer";
  RecordingWriter w;
  proxy.serve(w, r);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.headerValue("Location"), "/cam1/whep/session-1");
  EXPECT_EQ(w.headerValue("Content-Type"), "application/sdp");
  EXPECT_EQ(w.headerValue("X-Secret"), "");  // named by Connection: hop-by-hop
  EXPECT_EQ(w.body(), "POST /cam1/whep?token=a\nhost=node.local\nxff=192.0.2.1, 10.0.0.9\nkeep=\nbody=v=0 offer");
  EXPECT_TRUE(logs.contains("[PROXY] POST /cam1/whep -> http://127.0.0.1:" + std::to_string(up.server.port()) +
                            "/cam1/whep?token=a"));
}

TEST(MediaProxy, MediaServerDownIs502WithEmptyBody) {
  MediaProxy proxy("127.0.0.1:1");
  testing::LogCapture logs;
  RecordingWriter w;
  proxy.serve(w, makeRequest(http::verb::post, "/whip/cam1"));
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "");
  EXPECT_TRUE(logs.contains("http: proxy error: dial tcp 127.0.0.1:1: connect: "));
}

}  // namespace
}  // namespace velorand
