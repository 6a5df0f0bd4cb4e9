#include "webrtc/media_source.h"

#include "base/gotext.h"
#include "base/http_client.h"
#include "base/url.h"
#include "crypto/producer_identity.h"
#include "webrtc/ivf_track.h"

namespace velorand {

namespace {

// Length of the UTF-8 sequence at s[i] as a decoder counts characters: an invalid or
// truncated sequence is one character of one byte.
size_t runeLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 1;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 1;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 1;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 1;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 1;
    if (c == 0xF4 && c1 >= 0x90) return 1;
    return 4;
  }
  return 1;
}

bool allowedMsidChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

std::string msidFor(std::string_view streamID) {
  std::string out = "vr-";
  for (size_t i = 0; i < streamID.size();) {
    size_t n = runeLength(streamID, i);
    out += (n == 1 && allowedMsidChar(streamID[i])) ? streamID[i] : '-';
    i += n;
  }
  if (out.size() > 64) return "vr-" + sha256Hex(streamID).substr(0, 32);
  return out;
}

SourceFactory withPrepare(std::function<void(const std::string&)> hook, SourceFactory factory) {
  return [hook = std::move(hook), factory = std::move(factory)](const std::string& streamID,
                                                               std::stop_token dial) -> Result<MediaSource> {
    hook(streamID);
    if (dial.stop_requested()) return fail("context canceled");
    return factory(streamID, dial);
  };
}

std::optional<std::string> whepBaseProblem(std::string_view base) {
  if (base.starts_with("https://"))
    return "https is not supported: the WHEP client speaks plain HTTP to the node's own media server";
  if (!base.starts_with("http://")) return "not an http:// URL";
  if (auto u = parseHTTPURL(base); !u) return u.error().text;
  return std::nullopt;
}

std::optional<std::string> whepEndpointURL(std::string_view base, std::string_view streamID) {
  auto name = escapePathName(streamID);
  if (!name) return std::nullopt;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += *name;
  url += "/whep";
  return url;
}

SourceFactory whepSource(std::shared_ptr<WebRTCEngine> engine, std::stop_token stop, std::string whepBase,
                         WHEPOptions opts) {
  return [engine = std::move(engine), stop, base = std::move(whepBase), opts](
             const std::string& streamID, std::stop_token dial) -> Result<MediaSource> {
    // Either the process ending or the dial being cancelled ends it.
    std::stop_source either;
    std::stop_callback onStop(stop, [&either] { either.request_stop(); });
    std::stop_callback onCancel(dial, [&either] { either.request_stop(); });
    std::string msid = msidFor(streamID);
    auto endpoint = whepEndpointURL(base, streamID);
    if (!endpoint) return fail("stream id " + quote(streamID) + " names no media server path");
    auto s = dialWHEP(engine, either.get_token(), *endpoint, msid, opts);
    if (!s) return fail(s.error());
    return MediaSource{s->track, s->close, msid, s->done};
  };
}

SourceFactory loopingIVFSource(std::shared_ptr<WebRTCEngine> engine, std::stop_token stop, std::string path) {
  return [engine = std::move(engine), stop, path = std::move(path)](const std::string&,
                                                                   std::stop_token) -> Result<MediaSource> {
    auto t = createLoopingIVFTrack(engine, stop, path, "video");
    if (!t) return fail(t.error());
    std::shared_ptr<LoopingIVFTrack> looping = *t;
    // Releasing the source ends its worker, so sources dropped with a signalling connection
    // do not keep reading the file for the life of the process.
    return MediaSource{looping->track(), [looping] { looping->stop(); }, "", nullptr};
  };
}

}  // namespace velorand
