#include "cot/cot_header.h"

#include <re2/re2.h>

#include "base/time.h"
#include "cot/takproto.h"
#include "crypto/producer_identity.h"

namespace velorand {

namespace {

// Events are matched byte by byte (Latin-1): classes then never depend on the text being
// valid UTF-8, and every pattern character that matters is ASCII.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2 eventTag{R"(<event\b([^>]*)>)", patternOptions()};
  RE2 attribute{R"re(([A-Za-z_][\w.-]*)\s*=\s*(?:'([^']*)'|"([^"]*)"))re", patternOptions()};
  RE2 ownMarker{R"re(<link\b[^>]*\buid\s*=\s*['"]velorand\.)re", patternOptions()};
};

// Built once, read-only afterwards; C++ guarantees the one-time construction is thread-safe.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

void initCotPatterns() { (void)patterns(); }

CotHeader parseCotHeaderGo(std::string_view text) {
  const Patterns& p = patterns();
  CotHeader h;
  re2::StringPiece attrs;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), p.eventTag, &attrs)) return h;

  re2::StringPiece rest = attrs;
  re2::StringPiece name, single, dbl;
  while (RE2::FindAndConsume(&rest, p.attribute, &name, &single, &dbl)) {
    re2::StringPiece value = !single.empty() ? single : dbl;
    std::string_view n(name.data(), name.size());
    // A repeated attribute takes its later value.
    if (n == "uid") h.uid.assign(value.data(), value.size());
    else if (n == "type") h.type.assign(value.data(), value.size());
    else if (n == "time") h.time.assign(value.data(), value.size());
    else if (n == "stale") h.stale.assign(value.data(), value.size());
  }
  h.ok = !h.uid.empty() && !h.type.empty();
  return h;
}

std::string cotEventKey(std::string_view uid, std::string_view, std::string_view time, std::string_view) {
  std::string key(uid);
  key += '|';
  if (auto t = Time::parseRFC3339(time)) {
    int64_t ms = t->unixSec() * 1000 + t->nanos() / 1'000'000;
    key += std::to_string(ms);
  } else {
    key += time;
  }
  return key;
}

std::string cotDigestGo(std::string_view text) { return sha256Hex(text); }

std::string cotSummary(std::string_view packet) {
  auto text = CotFromMeshPacket(packet);
  if (!text) return {};
  CotHeader h = parseCotHeaderGo(*text);
  if (!h.ok) return {};
  return h.type + " " + h.uid;
}

bool hasOwnMarker(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), patterns().ownMarker);
}

}  // namespace velorand
