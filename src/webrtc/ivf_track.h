// VP8 IVF files: a reader for the container (a 32-byte file header, then frames each behind
// a 12-byte header), and a track that plays one file in a loop at the frame rate its header
// names (66 ms a frame when it names none that a camera makes), packetised into RTP for any
// number of viewers. Used to serve cloud viewers without cameras.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "webrtc/rtp_track.h"
#include "webrtc/webrtc_engine.h"

namespace velorand {

struct IVFFileHeader {
  std::string fourcc;  // "VP80"
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t rateNum = 0;
  uint32_t rateDen = 0;
  uint32_t frameCount = 0;
};

struct IVFFrame {
  uint64_t timestamp = 0;
  std::vector<uint8_t> data;
};

class IVFReader {
 public:
  static constexpr uint32_t kMaxFrameSize = 8 << 20;

  static Result<IVFReader> open(const std::string& path);
  const IVFFileHeader& header() const { return header_; }
  // The next frame, or nullopt at a clean end of file; a truncated or oversized frame is an error.
  Result<std::optional<IVFFrame>> next();

 private:
  std::ifstream in_;
  IVFFileHeader header_;
};

// A running looping track; destroying it (or stop) ends its worker and its payloader.
class LoopingIVFTrack {
 public:
  static constexpr Duration kFramePeriod = std::chrono::milliseconds(66);  // when the header names no rate

  ~LoopingIVFTrack();
  const std::shared_ptr<RTPTrack>& track() const { return track_; }
  void stop();
  // Frames handed to the payloader since the start (for tests and benchmarks).
  uint64_t framesWritten() const;
  // The worker has ended (stop, or a missing or bad file).
  bool finished() const;

  struct Impl;

 private:
  friend Result<std::shared_ptr<LoopingIVFTrack>> createLoopingIVFTrack(const std::shared_ptr<WebRTCEngine>&,
                                                                    std::stop_token, const std::string&,
                                                                    const std::string&);
  LoopingIVFTrack() = default;
  std::shared_ptr<RTPTrack> track_;
  std::shared_ptr<Impl> impl_;
};

// The time between two frames of a file with this header.
Duration ivfFramePeriod(const IVFFileHeader& h);

// Starts the worker and returns the track (stream id "velorand-egress"). A missing or bad file
// leaves the track silent; the call still succeeds.
Result<std::shared_ptr<LoopingIVFTrack>> createLoopingIVFTrack(const std::shared_ptr<WebRTCEngine>& engine,
                                                           std::stop_token stop, const std::string& path,
                                                           const std::string& trackID);

}  // namespace velorand
