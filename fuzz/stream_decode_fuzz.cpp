// Discovery datagrams come from anyone on the mesh: decoding must never crash, and whatever
// decodes must encode and decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = velorand::streamFromJSON(text);
  if (!s) return 0;
  auto again = velorand::streamFromJSON(velorand::streamToJSON(*s));
  if (!again || !(*again == *s)) std::abort();
  return 0;
}
