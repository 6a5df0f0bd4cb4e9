// The WHEP source against the Node WHEP server of tests/webrtc: its error texts, its bounds, and
// what it offers and receives. As root the whole binary runs in a network namespace of its own
// with one veth pair, so ICE never leaves the machine; elsewhere these tests skip.
#include "webrtc/media_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

#include "base/fd.h"
#include "base/subprocess.h"
#include "testing/test_support.h"
#include "webrtc/webrtc_engine.h"
#include "webrtc/webrtc_peers_test_util.h"

namespace velorand {
namespace {

using testing::peersDir;
using testing::waitUntil;
using testing::WHEPServer;

class WHEPDial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::webrtcPeersUnavailable()) GTEST_SKIP() << *why;
    auto e = WebRTCEngine::create();
    if (!e) GTEST_SKIP() << e.error().text;
    engine_ = *e;
  }

  std::shared_ptr<WebRTCEngine> engine_;
  std::stop_source stop_;
};

TEST_F(WHEPDial, ErrorTexts) {
  WHEPServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  std::string url = whep.base() + "/cam1/whep";

  whep.ctl(R"({"cmd":"mode","mode":"404"})");
  auto r = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "whep " + url + ": status 404: stream missing");

  whep.ctl(R"({"cmd":"mode","mode":"huge"})");
  r = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "whep " + url + ": the answer is longer than 64 KiB");

  whep.ctl(R"({"cmd":"mode","mode":"silent"})");
  auto began = std::chrono::steady_clock::now();
  r = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1", {.mediaWait = std::chrono::seconds(2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "whep " + url + ": no media within 2s");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));

  r = dialWHEP(engine_, stop_.get_token(), "http://127.0.0.1:1/cam1/whep", "vr-cam1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("whep POST http://127.0.0.1:1/cam1/whep: ")) << r.error().text;

}

// A server that accepts the POST and never answers fails the dial at the POST limit.
TEST_F(WHEPDial, PostToAServerThatNeverAnswersIsBounded) {
  testing::SilentListener hole;
  ASSERT_FALSE(HasFailure());
  const std::string url = hole.base() + "/cam1/whep";
  auto r = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1", {.postLimit = std::chrono::seconds(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("whep POST " + url + ": ")) << r.error().text;
  EXPECT_FALSE(stop_.get_token().stop_requested());
}

TEST_F(WHEPDial, LiveSessionEndsWhenUpstreamCloses) {
  WHEPServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  std::string url = whep.base() + "/cam1/whep";
  auto ok = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->track->streamID(), "vr-cam1");
  EXPECT_EQ(ok->track->id(), "video");
  EXPECT_FALSE(ok->done->fired());
  whep.ctl(R"({"cmd":"kill"})");
  EXPECT_TRUE(ok->done->waitFor(std::chrono::seconds(30))) << "done did not fire when upstream closed";
  ok->close();
}

// The video formats of an SDP's first video section, by name, in the order offered, and the
// format parameters of each name's first payload type.
struct OfferedFormats {
  std::vector<std::string> names;
  std::map<std::string, std::string> fmtp;
};
OfferedFormats offeredFormats(const std::string& sdp) {
  OfferedFormats out;
  std::map<std::string, std::string> nameOf;
  std::vector<std::string> order;
  std::istringstream in(sdp);
  std::string line;
  bool video = false;
  std::map<std::string, std::string> fmtpOf;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      if (video) break;
      video = line.starts_with("m=video ");
      if (!video) continue;
      std::istringstream f(line);
      std::string w;
      for (int i = 0; f >> w; ++i)
        if (i >= 3) order.push_back(w);
      continue;
    }
    if (!video) continue;
    if (line.starts_with("a=rtpmap:")) {
      auto sp = line.find(' ');
      nameOf[line.substr(9, sp - 9)] = line.substr(sp + 1, line.find('/', sp) - sp - 1);
    } else if (line.starts_with("a=fmtp:")) {
      auto sp = line.find(' ');
      fmtpOf[line.substr(7, sp - 7)] = line.substr(sp + 1);
    }
  }
  for (const auto& pt : order) {
    const std::string& name = nameOf[pt];
    if (name.empty() || name == "rtx" || name == "red" || name == "ulpfec") continue;
    if (std::find(out.names.begin(), out.names.end(), name) != out.names.end()) continue;
    out.names.push_back(name);
    out.fmtp[name] = fmtpOf[pt];
  }
  return out;
}

// The receive offer lists VP9, AV1 and H265 behind VP8 and H264, which an upstream sending
// them still picks. Whichever codec the upstream answers with (the stand-in sends VP8, VP9 and
// AV1; it has no H264 encoder), its packets arrive on a track of that codec.
TEST_F(WHEPDial, OfferListsEveryForwardedCodecAndEachIsReceived) {
  WHEPServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string url = whep.base() + "/cam1/whep";
  struct Case {
    std::string answerWith;  // "": the upstream's own choice
    std::string want;
  } cases[] = {{"", "VP8"}, {"VP9", "VP9"}, {"AV1", "AV1"}, {"VP8", "VP8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("answered with " + (c.answerWith.empty() ? "the upstream's choice" : c.answerWith));
    whep.ctl(R"({"cmd":"codec","codec":")" + c.answerWith + R"("})");
    auto s = dialWHEP(engine_, stop_.get_token(), url, "vr-cam1");
    ASSERT_TRUE(s) << s.error().text;
    auto offered = offeredFormats(whep.lastOffer());
    EXPECT_EQ(offered.names, (std::vector<std::string>{"VP8", "H264", "VP9", "AV1", "H265"}));
    EXPECT_NE(offered.fmtp["H264"].find("profile-level-id=42e01f"), std::string::npos) << offered.fmtp["H264"];
    EXPECT_NE(offered.fmtp["H264"].find("packetization-mode=1"), std::string::npos) << offered.fmtp["H264"];
    EXPECT_NE(offered.fmtp["VP9"].find("profile-id=0"), std::string::npos) << offered.fmtp["VP9"];
    EXPECT_EQ(s->track->codec().encodingName, c.want);
    std::atomic<int> packets = 0;
    auto sink = s->track->attach([&](std::span<const uint8_t>) { ++packets; });
    EXPECT_TRUE(waitUntil([&] { return packets >= 30; }, std::chrono::seconds(20)))
        << c.want << ": " << packets << " packets forwarded";
    s->track->detach(sink);
    s->close();
  }
}

// A receive-only upstream is alive while its media arrives: one whose media stops while its
// connection stays up (and keeps sending RTCP) is gone after the silence limit.
TEST_F(WHEPDial, UpstreamWhoseMediaStopsIsGoneThoughItsConnectionStaysUp) {
  WHEPServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  constexpr auto kLimit = std::chrono::seconds(2);
  auto s = dialWHEP(engine_, stop_.get_token(), whep.base() + "/cam1/whep", "vr-cam1", {.silenceLimit = kLimit});
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_FALSE(s->done->waitFor(3 * kLimit)) << "ended while its media arrived";
  whep.ctl(R"({"cmd":"pause"})");
  EXPECT_TRUE(s->done->waitFor(std::chrono::seconds(30))) << "still judged alive with no media";
  EXPECT_EQ(whep.state().at("active").as_int64(), 1) << "the upstream's connection itself went away";
  s->close();
}

TEST_F(WHEPDial, StopSignalEndsTheWaitForMedia) {
  WHEPServer whep;
  whep.start();
  ASSERT_FALSE(HasFatalFailure());
  whep.ctl(R"({"cmd":"mode","mode":"silent"})");
  std::jthread stopper([&] {
    waitUntil([&] { return whep.dials() >= 1; }, std::chrono::seconds(10));
    stop_.request_stop();
  });
  auto r = dialWHEP(engine_, stop_.get_token(), whep.base() + "/cam1/whep", "vr-cam1");
  ASSERT_FALSE(r);
  // Whether the stop came during the POST or during the wait for media, it is the stop's error.
  EXPECT_TRUE(r.error().text.ends_with("context canceled")) << r.error().text;
}

}  // namespace
}  // namespace velorand

int main(int argc, char** argv) { return velorand::testing::runInWebRTCTestNamespace(argc, argv); }
