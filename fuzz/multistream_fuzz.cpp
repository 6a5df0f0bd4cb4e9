// Feeds arbitrary bytes to the listener's side of a stream negotiation, cut at arbitrary places
// as frames would cut them: it must answer, choose or refuse, never fault, and never take more
// bytes off the buffer than it was given.
#include <cstdint>
#include <span>

#include "p2p/multistream.h"

using namespace velorand::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the rest arrives in.
  const size_t piece = 1 + data[0] % 64;
  std::span<const uint8_t> in(data + 1, size - 1);
  MultistreamListener listener({"/meshsub/1.1.0", "/ipfs/ping/1.0.0", "/ipfs/id/1.0.0"});
  Bytes buf;
  for (size_t at = 0; at < in.size(); at += piece) {
    auto chunk = in.subspan(at, std::min(piece, in.size() - at));
    buf.insert(buf.end(), chunk.begin(), chunk.end());
    for (;;) {
      auto line = takeMultistreamLine(buf);
      if (!line) return 0;
      if (!*line) break;
      if ((*line)->used == 0 || (*line)->used > buf.size()) __builtin_trap();
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*line)->used));
      auto step = listener.onLine((*line)->text);
      if (!step || step->chosen) return 0;
    }
  }
  return 0;
}
