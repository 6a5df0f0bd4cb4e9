// Glue between a local encoding pipeline and a shared RTP track: the pipeline's appsink hands
// every payloaded packet to the track, and the pipeline's bus, which nobody reads, drops its
// messages so they cannot pile up.
#pragma once

#include <gst/gst.h>

#include "webrtc/rtp_track.h"

namespace velorand {

// The track must outlive the pipeline's playing state (stop the pipeline first).
void feedTrackFromAppSink(GstElement* appsink, RTPTrack& track);

void dropBusMessages(GstElement* pipeline);

}  // namespace velorand
