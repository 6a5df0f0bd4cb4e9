/*
 * Runs a GStreamer pipeline whose encoded RTP packets pass from an appsink into a shared RTPTrack.
 * Keyframe requests go the other way, from the track through a weak reference to the sink and up
 * to the encoder. start() brings the pipeline to PLAYING, while the destructor leaves stopping it
 * to the engine's loop.
 */
#include "test_pattern.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include "webrtc/appsink_feed.h"
#include "webrtc/gst_handles.h"

namespace velorand::sim {

namespace {

// Small enough that a dozen nodes on two cores can each show one, big enough to read the text.
constexpr const char* kPipeline =
    "videotestsrc is-live=true pattern=smpte ! video/x-raw,width=640,height=360,framerate=15/1 ! "
    "textoverlay name=label valignment=top halignment=left font-desc=\"Sans Bold 28\" shaded-background=true ! "
    "clockoverlay time-format=\"%H:%M:%S\" valignment=bottom halignment=right font-desc=\"Sans 24\" "
    "shaded-background=true ! videoconvert ! "
    "vp8enc deadline=1 cpu-used=8 keyframe-max-dist=45 target-bitrate=800000 error-resilient=partitions ! "
    "rtpvp8pay pt=96 mtu=1200 picture-id-mode=2 ! appsink name=sink sync=false async=false max-buffers=64 drop=true";

}  // namespace

struct TestPattern::Impl {
  std::shared_ptr<WebRTCEngine> engine;
  gsth::Obj<GstElement> pipeline;
  gsth::Obj<GstElement> sink;
};

Result<std::unique_ptr<TestPattern>> TestPattern::start(std::shared_ptr<WebRTCEngine> engine, const std::string& label,
                                                        const std::string& streamID) {
  if (!engine) return fail("test pattern: no engine");
  GError* err = nullptr;
  GstElement* raw = gst_parse_launch(kPipeline, &err);
  if (err) {
    std::string text = err->message;
    g_error_free(err);
    // gst_parse_launch can return an element together with an error, so that one is released too.
    if (raw) gst_object_unref(raw);
    return fail("test pattern: " + text);
  }
  auto impl = std::make_shared<Impl>();
  impl->engine = std::move(engine);
  // Takes over the floating reference; raw is from then on just borrowed from impl.
  impl->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(raw)));
  gsth::Obj<GstElement> text(gst_bin_get_by_name(GST_BIN(raw), "label"));
  impl->sink.reset(gst_bin_get_by_name(GST_BIN(raw), "sink"));
  if (!text || !impl->sink) return fail("test pattern: pipeline lacks its overlay or sink");
  g_object_set(text.get(), "text", label.c_str(), nullptr);

  std::unique_ptr<TestPattern> p(new TestPattern());
  // Must agree with kPipeline: payload type 96, VP8 and its 90 kHz RTP clock.
  p->track_ = std::make_shared<RTPTrack>("video", streamID, RTPCodec{"VP8", 90000, 96, {}});
  p->impl_ = impl;
  // The pipeline stops (on the engine's loop) before the track it writes to goes: the loop's
  // job holds the track as well.
  feedTrackFromAppSink(impl->sink.get(), *p->track_);
  // Weak, so a track that outlives this object does not keep the pipeline alive.
  p->track_->setKeyframeRequester([weak = std::weak_ptr<Impl>(impl)] {
    if (auto i = weak.lock())
      gst_element_send_event(i->sink.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  });
  dropBusMessages(raw);
  if (gst_element_set_state(raw, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // GStreamer wants an element back in NULL before its last reference goes.
    gst_element_set_state(raw, GST_STATE_NULL);
    return fail("test pattern: the pipeline does not start");
  }
  return p;
}

TestPattern::~TestPattern() {
  if (!impl_) return;
  // Cleared first, so no new keyframe request is sent into a pipeline about to stop. The job's
  // copies keep pipeline and track alive until the state change is done.
  track_->setKeyframeRequester(nullptr);
  impl_->engine->post([impl = impl_, track = track_] { gst_element_set_state(impl->pipeline.get(), GST_STATE_NULL); });
}

}  // namespace velorand::sim
