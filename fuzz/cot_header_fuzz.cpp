// The CoT header reader runs on every event from the mesh and the cloud: it must never crash
// and its verdict must not depend on what follows the first event tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cot/cot_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto h = velorand::parseCotHeaderGo(in);
  (void)velorand::hasOwnMarker(in);
  (void)velorand::cotEventKey(h.uid, h.type, h.time, h.stale);
  auto end = in.find('>', in.find("<event"));
  if (end != std::string_view::npos && h.ok) {
    std::string more(in.substr(0, end + 1));
    more += "<event uid='other' type='x'>";
    if (!(velorand::parseCotHeaderGo(more) == h)) std::abort();
  }
  return 0;
}
