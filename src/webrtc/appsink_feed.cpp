#include "webrtc/appsink_feed.h"

#include <gst/app/gstappsink.h>

#include "webrtc/gst_handles.h"

namespace velorand {

namespace {

GstFlowReturn onPayloaded(GstAppSink* sink, gpointer data) {
  auto* track = static_cast<RTPTrack*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      (void)track->writeRTP(std::span<const uint8_t>(map.data, map.size));
      gst_buffer_unmap(buf, &map);
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// A sync handler that drops a message owns it: each message holds a reference to the element
// that posted it, so one not released keeps the whole pipeline alive.
GstBusSyncReply dropBusMessage(GstBus*, GstMessage* msg, gpointer) {
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

}  // namespace

void feedTrackFromAppSink(GstElement* appsink, RTPTrack& track) {
  GstAppSinkCallbacks cbs{};
  cbs.new_sample = onPayloaded;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &cbs, &track, nullptr);
}

void dropBusMessages(GstElement* pipeline) {
  gsth::Obj<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline)));
  gst_bus_set_sync_handler(bus.get(), dropBusMessage, nullptr, nullptr);
}

}  // namespace velorand
