// A live test picture for a simulated node's stream: colour bars with the node's name and a
// running clock burned in, VP8-encoded and packetised into an RTP track that any number of
// viewers share. A viewer that asks for a keyframe gets one.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "webrtc/rtp_track.h"
#include "webrtc/webrtc_engine.h"

namespace velorand::sim {

class TestPattern {
 public:
  // Starts the encoder; stopping it (or destroying it) ends the pipeline on the engine's loop.
  static Result<std::unique_ptr<TestPattern>> start(std::shared_ptr<WebRTCEngine> engine, const std::string& label,
                                                    const std::string& streamID);
  ~TestPattern();
  TestPattern(const TestPattern&) = delete;
  TestPattern& operator=(const TestPattern&) = delete;

  const std::shared_ptr<RTPTrack>& track() const { return track_; }

  struct Impl;

 private:
  TestPattern() = default;
  std::shared_ptr<RTPTrack> track_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velorand::sim
