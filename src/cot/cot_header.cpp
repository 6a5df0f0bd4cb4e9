#include "cot/cot_header.h"

#include <algorithm>

#include "base/time.h"
#include "cot/takproto.h"
#include "crypto/producer_identity.h"

namespace velorand {

namespace {

// The reader works on bytes (Latin-1): it never depends on the text being valid UTF-8, and
// every character that matters is ASCII. It reads what these patterns would match, in one
// forward pass (every event heard on the mesh comes through here):
//   the event tag    <event\b([^>]*)>
//   an attribute     ([A-Za-z_][\w.-]*)\s*=\s*(?:'([^']*)'|"([^"]*)")   (leftmost, repeatedly)
//   our own marker   <link\b[^>]*\buid\s*=\s*['"]velorand\.
bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isWord(c) || c == '.' || c == '-'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Where the first "<tag" followed by a word boundary starts its attributes, or npos.
size_t openTag(std::string_view text, std::string_view tag, size_t from = 0) {
  for (size_t p = text.find(tag, from); p != std::string_view::npos; p = text.find(tag, p + 1)) {
    const size_t q = p + tag.size();
    if (q == text.size() || !isWord(text[q])) return q;
  }
  return std::string_view::npos;
}

// The next quote character at or after `from`; remembers the last answer, so that a text full of
// unclosed quotes is still read in one pass (`from` only grows).
class QuoteFinder {
 public:
  QuoteFinder(std::string_view text, char quote) : text_(text), quote_(quote) {}
  size_t next(size_t from) {
    if (searched_ && from >= lastFrom_ && (found_ == std::string_view::npos || found_ >= from)) return found_;
    searched_ = true;
    lastFrom_ = from;
    found_ = text_.find(quote_, from);
    return found_;
  }

 private:
  std::string_view text_;
  char quote_;
  bool searched_ = false;
  size_t lastFrom_ = 0, found_ = std::string_view::npos;
};

}  // namespace

CotHeader parseCotHeaderGo(std::string_view text) {
  CotHeader h;
  const size_t q = openTag(text, "<event");
  if (q == std::string_view::npos) return h;
  const size_t gt = text.find('>', q);
  if (gt == std::string_view::npos) return h;
  const std::string_view attrs = text.substr(q, gt - q);
  QuoteFinder singles(attrs, '\''), doubles(attrs, '"');
  size_t i = 0;
  while (i < attrs.size()) {
    if (!isNameStart(attrs[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < attrs.size() && isNameChar(attrs[j])) ++j;
    // A start anywhere inside this name ends at the same place and fares the same: on failure
    // the next try is past the name.
    size_t k = j;
    while (k < attrs.size() && isSpace(attrs[k])) ++k;
    if (k == attrs.size() || attrs[k] != '=') {
      i = j;
      continue;
    }
    ++k;
    while (k < attrs.size() && isSpace(attrs[k])) ++k;
    if (k == attrs.size() || (attrs[k] != '\'' && attrs[k] != '"')) {
      i = j;
      continue;
    }
    const size_t close = (attrs[k] == '\'' ? singles : doubles).next(k + 1);
    if (close == std::string_view::npos) {
      i = j;
      continue;
    }
    const std::string_view n = attrs.substr(i, j - i), value = attrs.substr(k + 1, close - k - 1);
    // A repeated attribute takes its later value.
    if (n == "uid") h.uid.assign(value);
    else if (n == "type") h.type.assign(value);
    else if (n == "time") h.time.assign(value);
    else if (n == "stale") h.stale.assign(value);
    i = close + 1;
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
  auto text = cotFromMeshPacket(packet);
  if (!text) return {};
  CotHeader h = parseCotHeaderGo(*text);
  if (!h.ok) return {};
  return h.type + " " + h.uid;
}

bool hasOwnMarker(std::string_view text) {
  constexpr std::string_view kMarker = "velorand.";
  for (size_t q = openTag(text, "<link"); q != std::string_view::npos;) {
    // The tag runs to its first '>' (or the end); a later "<link" before that '>' only sees a
    // part of the same stretch, so the search goes on after it.
    const size_t end = std::min(text.find('>', q), text.size());
    for (size_t u = text.find("uid", q + 1); u != std::string_view::npos && u < end; u = text.find("uid", u + 1)) {
      if (isWord(text[u - 1])) continue;
      size_t k = u + 3;
      while (k < text.size() && isSpace(text[k])) ++k;
      if (k == text.size() || text[k] != '=') continue;
      ++k;
      while (k < text.size() && isSpace(text[k])) ++k;
      if (k == text.size() || (text[k] != '\'' && text[k] != '"')) continue;
      if (text.substr(k + 1).starts_with(kMarker)) return true;
    }
    if (end == text.size()) return false;
    q = openTag(text, "<link", end);
  }
  return false;
}

}  // namespace velorand
