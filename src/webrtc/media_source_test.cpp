#include "webrtc/media_source.h"

#include <gtest/gtest.h>

#include "crypto/producer_identity.h"

namespace velorand {
namespace {

TEST(MsidFor, Table) {
  std::string id61(61, 'a'), id62(62, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"cam 1", "vr-cam-1"},
      {"a.b_c-d", "vr-a.b_c-d"},
      {"\xC3\xA9t\xC3\xA9", "vr--t-"},          // one "-" per character, not per byte
      {"a\xFF\xFE" "b", "vr-a--b"},              // each invalid byte is one character
      {"\xE2\x82", "vr---"},                     // truncated sequence: two invalid bytes
      {"\xF0\x9F\x8E\xA5x", "vr--x"},            // four-byte character
      {"", "vr-"},
      {id61, "vr-" + id61},
      {id62, "vr-" + sha256Hex(id62).substr(0, 32)},
  };
  for (auto& c : cases) EXPECT_EQ(msidFor(c.in), c.want) << c.in;
  EXPECT_EQ(msidFor(id62).size(), 35u);
  // The digest is of the unchanged id, not of the replaced one.
  std::string spaced(70, ' ');
  EXPECT_EQ(msidFor(spaced), "vr-" + sha256Hex(spaced).substr(0, 32));
}

TEST(WHEPEndpoint, OnlyPlainHTTPBasesAreDialled) {
  EXPECT_EQ(whepBaseProblem("http://127.0.0.1:8889"), std::nullopt);
  EXPECT_EQ(whepBaseProblem("http://media.local/"), std::nullopt);
  auto tls = whepBaseProblem("https://127.0.0.1:8889");
  ASSERT_TRUE(tls);
  EXPECT_NE(tls->find("https is not supported"), std::string::npos) << *tls;
  EXPECT_TRUE(whepBaseProblem("127.0.0.1:8889"));
  EXPECT_TRUE(whepBaseProblem("ftp://x/"));
}

TEST(WHEPEndpoint, TrailingSlashesOfTheBaseDoNotMatter) {
  EXPECT_EQ(whepEndpointURL("http://127.0.0.1:8889", "cam1"), "http://127.0.0.1:8889/cam1/whep");
  EXPECT_EQ(whepEndpointURL("http://127.0.0.1:8889/", "cam1"), "http://127.0.0.1:8889/cam1/whep");
  EXPECT_EQ(whepEndpointURL("http://127.0.0.1:8889//", "cam1"), "http://127.0.0.1:8889/cam1/whep");
}

// A stream id comes from a peer's announcement or a viewer's pull: whatever it holds, the offer
// goes to that stream's own WHEP endpoint or nowhere.
TEST(WHEPEndpoint, TheStreamIDStaysOneMediaServerPath) {
  const std::string base = "http://127.0.0.1:8889";
  struct Case {
    const char* id;
    std::optional<std::string> url;
  } cases[] = {
      {"live/gopro", base + "/live/gopro/whep"},
      {"cam?x=1", base + "/cam%3Fx=1/whep"},
      {"cam#frag", base + "/cam%23frag/whep"},
      {"100%", base + "/100%25/whep"},
      {"a b", base + "/a%20b/whep"},
      {"..cam.", base + "/..cam./whep"},
      {"../9997/v3/config/paths/add/x", std::nullopt},
      {"live/../x", std::nullopt},
      {"./cam", std::nullopt},
      {"cam/", std::nullopt},
      {"/cam", std::nullopt},
      {"a//b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(whepEndpointURL(base, c.id), c.url) << c.id;
}

TEST(WithPrepare, RunsTheHookToCompletionBeforeTheFactory) {
  std::vector<std::string> order;
  SourceFactory inner = [&](const std::string& id, std::stop_token) -> Result<MediaSource> {
    order.push_back("dial " + id);
    return fail("no source");
  };
  auto f = withPrepare([&](const std::string& id) { order.push_back("prepare " + id); }, inner);
  auto r = f("cam1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no source") << "the factory's outcome is returned as is";
  EXPECT_EQ(order, (std::vector<std::string>{"prepare cam1", "dial cam1"}));

  // A dial cancelled while the hook ran goes no further.
  std::stop_source cancel;
  auto g = withPrepare([&](const std::string& id) {
    order.push_back("prepare " + id);
    cancel.request_stop();
  }, inner);
  order.clear();
  r = g("cam2", cancel.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "context canceled");
  EXPECT_EQ(order, std::vector<std::string>{"prepare cam2"});
}

TEST(MediaSource, EndedOnlyOnceDoneFired) {
  MediaSource ivf;
  EXPECT_FALSE(ivf.ended()) << "no done signal: never ended";
  MediaSource whep;
  whep.done = std::make_shared<OneShotSignal>();
  EXPECT_FALSE(whep.ended());
  whep.done->fire();
  whep.done->fire();
  EXPECT_TRUE(whep.ended());
}

}  // namespace
}  // namespace velorand
