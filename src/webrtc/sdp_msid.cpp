/*
 * Rewrites an SDP offer so that its sending media sections name given streams and tracks. The text
 * is cut into lines that keep their own endings, the "m=" lines mark the sections, and all of it
 * is copied in order to a new string. Only a section that sends and gets a usable pair of ids is
 * edited on the way. The lines are views into the caller's text, so they hold only while that text
 * lives.
 */
#include "webrtc/sdp_msid.h"

#include <algorithm>

namespace velorand {

namespace {

struct Line {
  std::string_view text;  // without its line ending
  std::string_view eol;   // "\r\n", "\n" or empty for a last line without one
};

// "a\r\nb" gives {"a", "\r\n"} and {"b", ""}; joining text and eol again restores the input byte
// for byte.
std::vector<Line> splitLines(std::string_view sdp) {
  std::vector<Line> out;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back({sdp, {}});
      break;
    }
    // With nl == 0 there is no character before the break to look at, so the test on nl must come
    // first.
    size_t end = nl > 0 && sdp[nl - 1] == '\r' ? nl - 1 : nl;
    out.push_back({sdp.substr(0, end), sdp.substr(end, nl + 1 - end)});
    sdp.remove_prefix(nl + 1);
  }
  return out;
}

// A blank inside an id would shift the "stream track" pair, and a line break would start an SDP
// line of its own.
bool isToken(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
  });
}

// A section without a direction line counts as sending, because SDP's default is sendrecv.
bool sends(const std::vector<Line>& lines, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    auto t = lines[i].text;
    if (t == "a=recvonly" || t == "a=inactive") return false;
  }
  return true;
}

}  // namespace

std::string withSendTrackMsids(std::string_view sdp, const std::vector<SendTrackIds>& tracks) {
  const auto lines = splitLines(sdp);
  // Section k is lines [starts[k], starts[k+1]); the session part comes before the first "m=".
  std::vector<size_t> starts;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text.starts_with("m=")) starts.push_back(i);
  std::string out;
  out.reserve(sdp.size() + tracks.size() * 64);
  auto emit = [&](std::string_view text, std::string_view eol) {
    out += text;
    out += eol;
  };
  const std::string_view defaultEol = lines.empty() || lines[0].eol.empty() ? "\r\n" : lines[0].eol;
  for (size_t i = 0; i < (starts.empty() ? lines.size() : starts[0]); ++i) emit(lines[i].text, lines[i].eol);
  size_t next = 0;  // the next track to place
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : lines.size();
    const SendTrackIds* ids = nullptr;
    if (next < tracks.size() && sends(lines, begin, end)) {
      // The track is used up even when its ids are then refused, so later sections keep their
      // partners: with {bad, good}, the second sending section still gets good.
      ids = &tracks[next++];
      if (!isToken(ids->streamID) || !isToken(ids->trackID)) ids = nullptr;
    }
    if (!ids) {
      for (size_t j = begin; j < end; ++j) emit(lines[j].text, lines[j].eol);
      continue;
    }
    // Every line of an edited section ends with a line break, its last one included.
    const std::string msid = ids->streamID + " " + ids->trackID;
    bool placed = false;
    for (size_t j = begin; j < end; ++j) {
      const std::string_view t = lines[j].text;
      const std::string_view eol = lines[j].eol.empty() ? defaultEol : lines[j].eol;
      if (t.starts_with("a=msid:")) continue;
      // In "a=ssrc:3305 msid:x y" the first blank is at 11; the part up to and including it is
      // kept and the rest replaced. A cname attribute fails the last test and is copied.
      if (size_t sp = t.find(' ');
          t.starts_with("a=ssrc:") && sp != std::string_view::npos && t.substr(sp + 1).starts_with("msid:")) {
        emit(std::string(t.substr(0, sp + 1)) + "msid:" + msid, eol);
        continue;
      }
      emit(t, eol);
      if (!placed && t.starts_with("a=mid:")) {
        emit("a=msid:" + msid, eol);
        placed = true;
      }
    }
    if (!placed) emit("a=msid:" + msid, defaultEol);
  }
  return out;
}

}  // namespace velorand
