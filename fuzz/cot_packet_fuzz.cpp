// Datagrams heard on the CoT group come from anyone on the mesh: TAK decoding, the field walker
// and the header reader must never crash, and a decoded event must classify the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cot/cot_header.h"
#include "cot/takproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The walker on raw input, visiting every field.
  size_t seen = 0;
  (void)velorand::fields(in, [&](const velorand::ProtoField& f) -> velorand::Result<> {
    if (f.wireType == 2 && f.bytes.size() > size) std::abort();
    ++seen;
    return {};
  });
  if (seen > size) std::abort();

  auto text = velorand::cotFromMeshPacket(in);
  if (text) {
    auto h = velorand::parseCotHeaderGo(*text);
    if (h.ok != (!h.uid.empty() && !h.type.empty())) std::abort();
    (void)velorand::hasOwnMarker(*text);
    (void)velorand::cotEventKey(h.uid, h.type, h.time, h.stale);
    if (velorand::cotSummary(in).empty() == h.ok) std::abort();
  }
  // TAK decoding without the mesh header, as the bytes stand.
  (void)velorand::decodeTakMessage(in);
  return 0;
}
