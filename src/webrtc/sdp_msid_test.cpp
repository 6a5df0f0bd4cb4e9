/*
 * Compares whole output texts of withSendTrackMsids, so a line lost, added or moved by mistake
 * fails a case too. The table joins a session part with media sections and covers one edit or
 * refusal per row. A second test checks how two tracks are shared out over two sending sections.
 */
#include "webrtc/sdp_msid.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

// An offer as webrtcbin writes it: a send-only video section with an ssrc-level msid of its own.
const std::string kSession = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0\r\n";
// Holds two attributes of the same ssrc, msid and cname, so a case can show that only the first is
// rewritten.
const std::string kSend =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:video0\r\n"
    "a=sendonly\r\na=rtpmap:96 VP8/90000\r\na=ssrc:3305 msid:user123@host-abc webrtctransceiver0\r\n"
    "a=ssrc:3305 cname:user123@host-abc\r\n";
const std::string kRecv = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video1\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n";

TEST(SendTrackMsids, Table) {
  // This is kSend after the edit: a new "a=msid:" line behind "a=mid:", the ssrc's msid changed to
  // the same ids, and the other lines equal.
  const std::string named =
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:video0\r\n"
      "a=msid:vr-cam1 video\r\na=sendonly\r\na=rtpmap:96 VP8/90000\r\na=ssrc:3305 msid:vr-cam1 video\r\n"
      "a=ssrc:3305 cname:user123@host-abc\r\n";
  struct Case {
    const char* name;
    std::string in;
    std::vector<SendTrackIds> tracks;
    std::string want;
  } cases[] = {
      {"send section named, ssrc msid rewritten", kSession + kSend, {{"vr-cam1", "video"}}, kSession + named},
      {"a receive section is skipped", kSession + kRecv + kSend, {{"vr-cam1", "video"}}, kSession + kRecv + named},
      {"no track: unchanged", kSession + kSend, {}, kSession + kSend},
      {"more tracks than sections: the rest is ignored", kSession + kSend,
       {{"vr-cam1", "video"}, {"vr-cam2", "video"}}, kSession + named},
      {"an old msid line is replaced",
       kSession + "m=video 9 RTP/AVP 96\r\na=mid:0\r\na=msid:old t\r\n", {{"s", "t"}},
       kSession + "m=video 9 RTP/AVP 96\r\na=mid:0\r\na=msid:s t\r\n"},
      {"no mid: placed at the section's end, even without a final line break",
       kSession + "m=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000", {{"s", "t"}},
       kSession + "m=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=msid:s t\r\n"},
      {"bare line feeds are kept", "v=0\nm=video 9 RTP/AVP 96\na=mid:0\n", {{"s", "t"}},
       "v=0\nm=video 9 RTP/AVP 96\na=mid:0\na=msid:s t\n"},
      {"an id with a blank is not written", kSession + kSend, {{"vr cam", "video"}}, kSession + kSend},
      {"an id with a line break is not written", kSession + kSend, {{"vr-cam1", "vi\r\na=x"}}, kSession + kSend},
      {"no media section at all", kSession, {{"s", "t"}}, kSession},
  };
  // All rows share this one check, so the row's name is what tells a failure apart.
  for (const auto& c : cases) EXPECT_EQ(withSendTrackMsids(c.in, c.tracks), c.want) << c.name;
}

TEST(SendTrackMsids, TwoSendSectionsTakeTheTracksInOrder) {
  std::string second = kSend;
  // The first "video0" is the value of "a=mid:"; the "m=video 9" line before it does not match.
  // Only the mid changes, which gives the second section a mark to search for.
  second.replace(second.find("video0"), 6, "video1");
  auto out = withSendTrackMsids(kSession + kSend + second, {{"vr-a", "video"}, {"vr-b", "video"}});
  auto first = out.find("a=msid:vr-a video\r\n");
  auto other = out.find("a=msid:vr-b video\r\n");
  // These must stop the test: npos is the largest size_t, so a missing second line would pass the
  // greater-than check below.
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(other, std::string::npos) << out;
  // The second section's mid lies between the two names, so swapped tracks would fail both
  // comparisons.
  EXPECT_LT(first, out.find("a=mid:video1"));
  EXPECT_GT(other, out.find("a=mid:video1"));
}

}  // namespace
}  // namespace velorand
