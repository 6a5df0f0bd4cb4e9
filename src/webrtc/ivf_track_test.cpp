#include "webrtc/ivf_track.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/subprocess.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using testing::TempDir;
using testing::waitUntil;

// Writes the low n bytes of v, lowest first: le(640, 2) gives 0x80 0x02.
std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xff);
  return s;
}

// The fields add up to 32 bytes, the length the header itself states, so the first frame follows
// directly.
std::string ivfHeader(uint16_t w, uint16_t h, uint32_t frames) {
  return "DKIF" + le(0, 2) + le(32, 2) + "VP80" + le(w, 2) + le(h, 2) + le(30, 4) + le(1, 4) + le(frames, 4) +
         le(0, 4);
}

// A 12-byte header and then the data, so "abc" takes 15 bytes.
std::string ivfFrame(uint64_t ts, const std::string& data) { return le(data.size(), 4) + le(ts, 8) + data; }

TEST(IVFReader, ReadsHeaderAndFramesThenEnds) {
  TempDir dir;
  auto path = dir.write("a.ivf", ivfHeader(640, 360, 2) + ivfFrame(0, "abc") + ivfFrame(1, "de"));
  auto r = IVFReader::open(path.string());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->header().fourcc, "VP80");
  EXPECT_EQ(r->header().width, 640);
  EXPECT_EQ(r->header().height, 360);
  auto f1 = r->next();
  ASSERT_TRUE(f1 && *f1);
  EXPECT_EQ(std::string((*f1)->data.begin(), (*f1)->data.end()), "abc");
  auto f2 = r->next();
  ASSERT_TRUE(f2 && *f2);
  EXPECT_EQ((*f2)->timestamp, 1u);
  auto end = r->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(IVFReader, FramePeriodFollowsTheHeadersRate) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    uint32_t rate, scale;  // frames per second = rate / scale
    Duration want;
  } cases[] = {
      {"30 fps", 30, 1, microseconds(33333)},
      {"15 fps", 15, 1, microseconds(66666)},
      {"29.97 fps", 30000, 1001, microseconds(33366)},
      {"no rate", 0, 1, LoopingIVFTrack::kFramePeriod},
      {"no scale", 30, 0, LoopingIVFTrack::kFramePeriod},
      {"a millisecond time base", 1000, 1, LoopingIVFTrack::kFramePeriod},
      {"under one a second", 1, 2, LoopingIVFTrack::kFramePeriod},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IVFFileHeader h;
    h.rateNum = c.rate;
    h.rateDen = c.scale;
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(ivfFramePeriod(h)), c.want);
  }
}

TEST(IVFReader, BadInputs) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool opens;
    const char* err;  // of open or of the first next()
  } cases[] = {
      {"not ivf", std::string("RIFF") + std::string(28, '\0'), false, "ivf: not an IVF file"},
      {"short header", "DKIF", false, "ivf: short file header"},
      {"truncated frame header", ivfHeader(1, 1, 1) + "\x05\0\0", true, "ivf: truncated frame header"},
      {"truncated frame", ivfHeader(1, 1, 1) + le(10, 4) + le(0, 8) + "abc", true, "ivf: truncated frame"},
      {"oversized frame", ivfHeader(1, 1, 1) + le(IVFReader::kMaxFrameSize + 1, 4) + le(0, 8), true,
       "ivf: frame too large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write("bad.ivf", c.content);
    auto r = IVFReader::open(path.string());
    ASSERT_EQ(bool(r), c.opens);
    if (!c.opens) {
      EXPECT_EQ(r.error().text, c.err);
      continue;
    }
    auto f = r->next();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text, c.err);
  }
  EXPECT_FALSE(IVFReader::open((dir.path() / "missing.ivf").string()));
}

// A VP8 IVF file made by ffmpeg: 30 frames of a test pattern, a keyframe every 10.
std::optional<std::string> makeTestIVF(const TempDir& dir, int frames = 30) {
  auto out = (dir.path() / "test.ivf").string();
  // With a keyframe interval of 10, the default 30 frames have keyframes at 0, 10 and 20, which
  // the looping test relies on.
  auto r = runProcess({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
                       "-frames:v", std::to_string(frames), "-c:v", "libvpx", "-g", "10", "-deadline", "realtime",
                       "-b:v", "300k", out},
                      {.capture = RunOptions::Capture::Combined, .timeout = std::chrono::seconds(60)});
  // No file is reported as nullopt, which the tests turn into a skip and not a failure.
  if (!r) return std::nullopt;
  return out;
}

class LoopingIVF : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests can use engine_ without
  // checking it.
  void SetUp() override {
    auto e = WebRTCEngine::create();
    if (!e) GTEST_SKIP() << e.error().text;
    engine_ = *e;
  }
  std::shared_ptr<WebRTCEngine> engine_;
  std::stop_source stop_;
};

TEST_F(LoopingIVF, PlaysThirtyFramesInAboutTwoSecondsThenStartsOver) {
  TempDir dir;
  auto path = makeTestIVF(dir);
  if (!path) GTEST_SKIP() << "ffmpeg with libvpx is not installed";
  auto t = createLoopingIVFTrack(engine_, stop_.get_token(), *path, "video");
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ((*t)->track()->id(), "video");
  EXPECT_EQ((*t)->track()->streamID(), "velorand-egress");
  // Atomic because the callback counts on a pipeline thread while the test thread reads.
  std::atomic<int> packets{0}, keyframeStarts{0};
  (*t)->track()->attach([&](std::span<const uint8_t> p) {
    ++packets;
    // VP8 payload descriptor: S bit with partition 0, then the frame's P bit clear = keyframe.
    size_t off = 12;
    // The payload starts after the 12-byte fixed RTP header.
    uint8_t d = p[off];
    bool start = (d & 0x10) && (d & 0x0f) == 0;
    off += 1;
    // The high bit announces an extension byte, whose flags tell which optional fields follow.
    // With d = 0x90, x = 0x80 and a two-byte picture ID, off goes from 12 to 13, 14 and then 16,
    // where the frame data begins.
    if (d & 0x80) {
      uint8_t x = p[off++];
      if (x & 0x80) off += (p[off] & 0x80) ? 2 : 1;
      if (x & 0x40) off += 1;
      if (x & 0x30) off += 1;
    }
    if (start && off < p.size() && (p[off] & 0x01) == 0) ++keyframeStarts;
  });
  auto began = std::chrono::steady_clock::now();
  // Thirty frames are one full pass, so the 31st can only come from the restart.
  ASSERT_TRUE(waitUntil([&] { return (*t)->framesWritten() >= 31; }, std::chrono::seconds(6)))
      << "the file was not played to its end and restarted";
  auto took = std::chrono::steady_clock::now() - began;
  // The bound is 1880 ms, while 31 frames take about 2046 ms. The slack allows for the worker
  // having started before the clock was read.
  EXPECT_GE(took, std::chrono::milliseconds(30 * 66 - 100)) << "frames are paced at 66 ms";
  // A pushed frame leaves the pipeline later, on the payloader's thread: wait for the restart's keyframe
  // to come out rather than reading the counters the moment the push is counted.
  // Keyframes at frames 0, 10, 20 and again at the restart.
  EXPECT_TRUE(waitUntil([&] { return keyframeStarts.load() >= 4; }, std::chrono::seconds(5)))
      << "keyframes seen: " << keyframeStarts.load();
  EXPECT_GT(packets.load(), 31);
  (*t)->stop();
  // No waiting is needed, since stop() has joined the worker and the flag is set before the thread
  // ends.
  EXPECT_TRUE((*t)->finished());
}

TEST_F(LoopingIVF, MissingOrBadFileLeavesTheTrackSilent) {
  TempDir dir;
  auto bad = dir.write("bad.ivf", "not an ivf file at all, longer than thirty-two bytes");
  for (auto path : {(dir.path() / "missing.ivf").string(), bad.string()}) {
    SCOPED_TRACE(path);
    auto t = createLoopingIVFTrack(engine_, stop_.get_token(), path, "video");
    ASSERT_TRUE(t) << "the track is created anyway";
    // A plain int is enough here: the worker ends without pushing a frame, so no packet reaches
    // the callback.
    int packets = 0;
    (*t)->track()->attach([&](std::span<const uint8_t>) { ++packets; });
    ASSERT_TRUE(waitUntil([&] { return (*t)->finished(); })) << "the worker did not end";
    EXPECT_EQ((*t)->framesWritten(), 0u);
    EXPECT_EQ(packets, 0);
  }
}

TEST_F(LoopingIVF, StopSignalEndsTheWorker) {
  TempDir dir;
  // Five frames are enough because the file loops until the stop.
  auto path = makeTestIVF(dir, 5);
  if (!path) GTEST_SKIP() << "ffmpeg with libvpx is not installed";
  auto t = createLoopingIVFTrack(engine_, stop_.get_token(), *path, "video");
  ASSERT_TRUE(t);
  // Waiting for a frame makes sure the worker is past opening the file, so the stop has to
  // interrupt playback.
  ASSERT_TRUE(waitUntil([&] { return (*t)->framesWritten() >= 1; }));
  // This uses the signal given at creation and not the track's stop(), so it tests the forwarding
  // to the worker. Nothing has joined the thread yet, hence the polling for finished().
  stop_.request_stop();
  ASSERT_TRUE(waitUntil([&] { return (*t)->finished(); })) << "the worker ignored the stop signal";
}

}  // namespace
}  // namespace velorand
