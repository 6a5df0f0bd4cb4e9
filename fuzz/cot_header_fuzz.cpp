// The CoT header reader runs on every event from the mesh and the cloud: it must never crash,
// its verdict must not depend on what follows the first event tag, and it must read exactly
// what the patterns it implements would match (run here by RE2 as the reference).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "cot/cot_header.h"

namespace {
struct Reference {
  static RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  RE2 eventTag{R"(<event\b([^>]*)>)", latin1()};
  RE2 attribute{R"re(([A-Za-z_][\w.-]*)\s*=\s*(?:'([^']*)'|"([^"]*)"))re", latin1()};
  RE2 ownMarker{R"re(<link\b[^>]*\buid\s*=\s*['"]velorand\.)re", latin1()};

  velorand::CotHeader header(std::string_view text) const {
    velorand::CotHeader h;
    re2::StringPiece attrs;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), eventTag, &attrs)) return h;
    re2::StringPiece name, single, dbl;
    while (RE2::FindAndConsume(&attrs, attribute, &name, &single, &dbl)) {
      re2::StringPiece value = !single.empty() ? single : dbl;
      std::string_view n(name.data(), name.size());
      if (n == "uid") h.uid.assign(value.data(), value.size());
      else if (n == "type") h.type.assign(value.data(), value.size());
      else if (n == "time") h.time.assign(value.data(), value.size());
      else if (n == "stale") h.stale.assign(value.data(), value.size());
    }
    h.ok = !h.uid.empty() && !h.type.empty();
    return h;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const Reference ref;
  auto h = velorand::parseCotHeaderGo(in);
  if (!(h == ref.header(in))) std::abort();
  if (velorand::hasOwnMarker(in) != RE2::PartialMatch(re2::StringPiece(in.data(), in.size()), ref.ownMarker))
    std::abort();
  (void)velorand::cotEventKey(h.uid, h.type, h.time, h.stale);
  // The tag read is the first "<event" followed by a word boundary; past its '>' nothing counts.
  auto start = in.find("<event");
  while (start != std::string_view::npos && start + 6 < in.size() &&
         (std::isalnum(static_cast<unsigned char>(in[start + 6])) || in[start + 6] == '_'))
    start = in.find("<event", start + 1);
  auto end = start == std::string_view::npos ? start : in.find('>', start);
  if (end != std::string_view::npos && h.ok) {
    std::string more(in.substr(0, end + 1));
    more += "<event uid='other' type='x'>";
    if (!(velorand::parseCotHeaderGo(more) == h)) std::abort();
  }
  return 0;
}
