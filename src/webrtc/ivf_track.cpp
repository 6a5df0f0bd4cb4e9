/*
 * Plays a VP8 IVF file in an endless loop into a shared RTP track. A worker thread reads frames
 * with IVFReader, waits out the frame period and pushes each one into appsrc; the payloader cuts
 * it into RTP packets, and appsink hands those to the track. Impl holds the pipeline, the track
 * and the worker together. Shutting down has a fixed order: the worker is stopped and joined
 * first, and only then is the pipeline taken to NULL on the engine.
 */
#include "webrtc/ivf_track.h"

#include "base/periodic.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/threads.h"
#include "webrtc/appsink_feed.h"
#include "webrtc/gst_handles.h"

namespace velorand {

namespace {

// IVF numbers are little-endian, and reading them byte by byte works on any host and at any
// alignment: the bytes 40 01 (hex) give 0x0140, which is 320.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

}  // namespace

Result<IVFReader> IVFReader::open(const std::string& path) {
  IVFReader r;
  r.in_.open(path, std::ios::binary);
  if (!r.in_) return fail("ivf: cannot open " + path);
  uint8_t h[32];
  if (!r.in_.read(reinterpret_cast<char*>(h), sizeof h)) return fail("ivf: short file header");
  if (std::memcmp(h, "DKIF", 4) != 0) return fail("ivf: not an IVF file");
  // The file states its own header length; the 32 bytes read above are the least accepted, and a
  // longer header is skipped by the seek below.
  uint16_t headerLen = le16(h + 6);
  if (headerLen < 32) return fail("ivf: bad header length");
  r.header_.fourcc.assign(reinterpret_cast<const char*>(h + 8), 4);
  r.header_.width = le16(h + 12);
  r.header_.height = le16(h + 14);
  r.header_.rateNum = le32(h + 16);
  r.header_.rateDen = le32(h + 20);
  r.header_.frameCount = le32(h + 24);
  if (headerLen > 32) r.in_.seekg(headerLen, std::ios::beg);
  if (!r.in_) return fail("ivf: short file header");
  return r;
}

// Has three outcomes: a frame, an empty optional when the file ends exactly between two frames,
// and an error when it ends inside one or the size is too large.
Result<std::optional<IVFFrame>> IVFReader::next() {
  uint8_t h[12];
  in_.read(reinterpret_cast<char*>(h), sizeof h);
  if (in_.gcount() == 0 && in_.eof()) return std::optional<IVFFrame>();
  if (in_.gcount() != sizeof h) return fail("ivf: truncated frame header");
  uint32_t size = le32(h);
  // Checked before the resize, so a corrupt size field cannot ask for up to 4 GiB of memory.
  if (size > kMaxFrameSize) return fail("ivf: frame too large");
  IVFFrame f;
  f.timestamp = le64(h + 4);
  f.data.resize(size);
  if (size > 0 && !in_.read(reinterpret_cast<char*>(f.data.data()), size)) return fail("ivf: truncated frame");
  return std::optional<IVFFrame>(std::move(f));
}

struct LoopingIVFTrack::Impl {
  std::shared_ptr<WebRTCEngine> engine;
  std::shared_ptr<RTPTrack> track;
  std::string path;
  // Declared after track, so that it is released before it: the appsink callback holds a bare
  // pointer to the track.
  gsth::Obj<GstElement> pipeline;
  gsth::Obj<GstElement> appsrc;
  // stop() raises this directly and the process token raises it through a callback in run, so the
  // worker has a single token to watch.
  std::stop_source own;
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> finished{false};
  Thread worker;
  std::once_flag stopped;

  void run(std::stop_token processStop);
  // Pushes the file's frames, one every period.
  bool play(IVFReader& reader, std::stop_token st, GstClockTime& pts, Duration period);
};

Duration ivfFramePeriod(const IVFFileHeader& h) {
  // The header's time base is one frame for the encoders that write IVF; a rate outside what a
  // camera makes is taken for a file that never said.
  if (h.rateNum == 0 || h.rateDen == 0) return LoopingIVFTrack::kFramePeriod;
  // A header of 25/1 gives 25 fps and a period of 40 ms; 1000/1 gives 1000 fps, is out of range
  // and falls back to kFramePeriod.
  const double fps = double(h.rateNum) / double(h.rateDen);
  if (fps < 1 || fps > 120) return LoopingIVFTrack::kFramePeriod;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / fps));
}

// Returns true when the file should be started over, and false when playing must end because of a
// stop or a refused buffer. pts belongs to the caller and keeps growing from one pass to the next,
// so receivers do not see time jump back when the file restarts; the timestamps in the file are
// not used.
bool LoopingIVFTrack::Impl::play(IVFReader& reader, std::stop_token st, GstClockTime& pts, Duration period) {
  std::mutex mu;
  std::condition_variable_any cv;
  // Frames go out at the file's real frame rate: each wait below is one blocking call with its
  // own deadline, not an age anything is decided on.
  auto next = std::chrono::steady_clock::now();
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
  const auto ns = static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(period).count());
  while (true) {
    if (st.stop_requested()) return false;
    auto f = reader.next();
    if (!f || !*f) return true;  // end of file or a bad frame: start over
    // Each deadline is counted from the previous one and not from now, so the time spent reading
    // and pushing does not add up to a drift.
    next += step;
    {
      std::unique_lock l(mu);
      // Nothing notifies cv and the predicate is never true, so the wait ends only at the deadline
      // or on a stop; its result is dropped and the token is asked instead.
      if (cv.wait_until(l, st, next, [] { return false; }), st.stop_requested()) return false;
    }
    auto& data = (*f)->data;
    // The frame is copied, so the buffer does not depend on f; the push below takes ownership of
    // the buffer, so it is not released here even when the push fails.
    GstBuffer* buf = gst_buffer_new_memdup(data.data(), data.size());
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = ns;
    pts += ns;
    if (gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buf) != GST_FLOW_OK) return false;
    frames.fetch_add(1, std::memory_order_relaxed);
  }
}

void LoopingIVFTrack::Impl::run(std::stop_token processStop) {
  std::stop_token st = own.get_token();
  // If the process stop has already been requested, the callback runs right here and the loop
  // below is never entered.
  std::stop_callback forward(processStop, [this] { own.request_stop(); });
  GstClockTime pts = 0;
  bool capsSet = false;
  Duration period = kFramePeriod;
  while (!st.stop_requested()) {
    // The file is opened anew for each pass, so one that has been removed ends the track at the
    // next restart.
    auto reader = IVFReader::open(path);
    if (!reader) return;  // the track stays silent
    // Caps and period come from the first pass only and stay in force even if the file has changed
    // by a later one.
    if (!capsSet) {
      const auto& h = reader->header();
      period = ivfFramePeriod(h);
      // Whole frames per second, for the caps only: a fractional rate loses its fraction here,
      // while the pacing keeps using period.
      const int fps = int(std::chrono::seconds(1) / period);
      gsth::Caps caps(gst_caps_new_simple("video/x-vp8", "width", G_TYPE_INT, int(h.width ? h.width : 320), "height",
                                          G_TYPE_INT, int(h.height ? h.height : 240), "framerate", GST_TYPE_FRACTION,
                                          fps > 0 ? fps : 15, 1, nullptr));
      g_object_set(appsrc.get(), "caps", caps.get(), nullptr);
      capsSet = true;
    }
    const uint64_t before = frames.load(std::memory_order_relaxed);
    if (!play(*reader, st, pts, period)) return;
    // A file with no playable frame would otherwise be reopened as fast as the disk answers.
    if (frames.load(std::memory_order_relaxed) == before && !sleepFor(st, std::chrono::seconds(1))) return;
  }
}

LoopingIVFTrack::~LoopingIVFTrack() { stop(); }

void LoopingIVFTrack::stop() {
  if (!impl_) return;
  // Makes stop() repeatable, as the destructor calls it again; a second caller arriving meanwhile
  // waits until the first is done.
  std::call_once(impl_->stopped, [this] {
    impl_->own.request_stop();
    if (impl_->worker.joinable()) impl_->worker.join();
    // The task holds its own reference to the Impl, because the track object may be gone by the
    // time the engine runs it. It is posted after the join, so the worker no longer pushes into
    // the pipeline.
    impl_->engine->post([impl = impl_] { gst_element_set_state(impl->pipeline.get(), GST_STATE_NULL); });
  });
}

uint64_t LoopingIVFTrack::framesWritten() const { return impl_ ? impl_->frames.load() : 0; }
// True once the worker has left run for whatever reason: a stop, a file that does not open or a
// push that was refused.
bool LoopingIVFTrack::finished() const { return !impl_ || impl_->finished.load(); }

Result<std::shared_ptr<LoopingIVFTrack>> createLoopingIVFTrack(const std::shared_ptr<WebRTCEngine>& engine,
                                                           std::stop_token stop, const std::string& path,
                                                           const std::string& trackID) {
  if (!engine) return fail("webrtc: no engine");
  // The payload type 96 here must match the pt given to the payloader below.
  auto track = std::make_shared<RTPTrack>(trackID, "velorand-egress", RTPCodec{"VP8", 90000, 96, {}});
  auto impl = std::make_shared<LoopingIVFTrack::Impl>();
  impl->engine = engine;
  impl->track = track;
  impl->path = path;
  impl->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  impl->appsrc = gsth::makeElement("appsrc");
  auto pay = gsth::makeElement("rtpvp8pay");
  auto sink = gsth::makeElement("appsink");
  if (!impl->pipeline || !impl->appsrc || !pay || !sink) return fail("webrtc: cannot build the VP8 payloader");
  g_object_set(impl->appsrc.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "max-bytes", guint64(4 << 20), nullptr);
  g_object_set(pay.get(), "pt", 96, "mtu", 1200, "picture-id-mode", 2, nullptr);
  // play already paces the frames, so the sink must not wait for the clock as well. With async
  // off, the change to PLAYING does not wait for a first packet, which cannot come before the
  // worker starts.
  g_object_set(sink.get(), "sync", FALSE, "async", FALSE, nullptr);
  // The track outlives the pipeline: the Impl holds both and stops the pipeline first.
  feedTrackFromAppSink(sink.get(), *track);
  GstBin* bin = GST_BIN(impl->pipeline.get());
  // The handles hold full (sunk) references, and a bin adds one of its own to such an element.
  gst_bin_add_many(bin, impl->appsrc.get(), pay.get(), sink.get(), nullptr);
  if (!gst_element_link_many(impl->appsrc.get(), pay.get(), sink.get(), nullptr))
    return fail("webrtc: cannot link the VP8 payloader");
  // Done before the state change, which itself posts messages to the bus.
  dropBusMessages(impl->pipeline.get());
  // The pipeline has to run before the worker starts: an appsrc that is not started refuses
  // buffers, and play takes a refusal as the end.
  if (gst_element_set_state(impl->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(impl->pipeline.get(), GST_STATE_NULL);
    return fail("webrtc: the VP8 payloader does not start");
  }
  std::shared_ptr<LoopingIVFTrack> t(new LoopingIVFTrack());
  t->track_ = track;
  t->impl_ = impl;
  // The worker gets a bare pointer, since a shared one would let the thread keep alive the Impl
  // that owns it; stop() joins the thread before the track lets go of the Impl. The thread's own
  // stop token is ignored in favour of own.
  auto worker = Thread::start("ivf-track", [raw = impl.get(), stop](std::stop_token) {
    raw->run(stop);
    raw->finished = true;
  });
  if (!worker) {
    gst_element_set_state(impl->pipeline.get(), GST_STATE_NULL);
    return fail(worker.error());
  }
  impl->worker = std::move(*worker);
  return t;
}

}  // namespace velorand
