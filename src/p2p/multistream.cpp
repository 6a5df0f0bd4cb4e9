/*
 * Frames protocol names as length-prefixed lines and negotiates with them from either end. The
 * dialer's multistreamSelect blocks on a stream and walks through its proposals. The listener's
 * rules live in MultistreamListener::onLine, which does no I/O; multistreamHandle drives it from a
 * blocking stream, and a caller that collects bytes itself can pair it with takeMultistreamLine.
 * Both ends must exchange the header line before a protocol can be agreed.
 */
#include "p2p/multistream.h"

#include <algorithm>

#include <fmt/format.h>

namespace velorand::p2p {
namespace {
constexpr int kMaxProposals = 32;
}

Bytes encodeMultistreamLine(std::string_view text) {
  Bytes out;
  // The length includes the line feed: "na" becomes 03 6e 61 0a.
  appendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

Result<std::string> readMultistreamLine(ByteStream& s) {
  auto len = readUvarintFrom(s, 2);
  if (!len) return fail(len.error().wrap("multistream"));
  // Refusing zero keeps line.back() below valid, and the upper bound is checked before the
  // remote's number sizes an allocation.
  if (*len == 0 || *len > kMultistreamMaxLine) return fail(fmt::format("multistream: bad message length {}", *len));
  std::string line(static_cast<size_t>(*len), '\0');
  if (auto r = readExact(s, std::span(reinterpret_cast<uint8_t*>(line.data()), line.size())); !r)
    return fail(r.error().wrap("multistream"));
  if (line.back() != '\n') return fail("multistream: missing newline");
  line.pop_back();
  return line;
}

Result<std::optional<MultistreamLine>> takeMultistreamLine(std::span<const uint8_t> buffered) {
  auto len = readUvarint(buffered, 2);
  if (!len) {
    // A lone 0x80 may still be completed by the next byte, but two bytes without an end, such as
    // 80 80, cannot become a valid length.
    if (buffered.size() >= 2) return fail("multistream: varint too long");
    return std::optional<MultistreamLine>();
  }
  // Checked before waiting for the body, so a bad length fails at once instead of looking
  // incomplete.
  if (len->value == 0 || len->value > kMultistreamMaxLine)
    return fail(fmt::format("multistream: bad message length {}", len->value));
  const size_t total = len->length + static_cast<size_t>(len->value);
  if (buffered.size() < total) return std::optional<MultistreamLine>();
  if (buffered[total - 1] != '\n') return fail("multistream: missing newline");
  // For 03 6e 61 0a the prefix is 1 byte and the value 3: total is 4 and the text is the 2 bytes
  // after the prefix. The caller must drop the used bytes itself.
  return std::optional<MultistreamLine>(
      MultistreamLine{std::string(textOf(buffered.subspan(len->length, static_cast<size_t>(len->value) - 1))), total});
}

Result<MultistreamListener::Step> MultistreamListener::onLine(std::string_view line) {
  Step step;
  if (!headerSeen_) {
    if (line != kMultistreamHeader) return fail(fmt::format("multistream: unexpected header {:?}", line));
    headerSeen_ = true;
    step.reply = encodeMultistreamLine(kMultistreamHeader);
    return step;
  }
  if (std::find(supported_.begin(), supported_.end(), line) != supported_.end()) {
    step.reply = encodeMultistreamLine(line);
    step.chosen = std::string(line);
    return step;
  }
  // "ls" counts too. 32 such lines are answered and the 33rd fails.
  if (++refused_ > kMaxProposals) return fail("multistream: too many proposals");
  if (line == "ls") {
    Bytes list;
    for (const auto& p : supported_) {
      auto l = encodeMultistreamLine(p);
      list.insert(list.end(), l.begin(), l.end());
    }
    // The list is itself one message: for a single "/x" the inner bytes are 03 2f 78 0a plus this
    // closing 0a, so the reply is 05 03 2f 78 0a 0a.
    list.push_back('\n');
    appendUvarint(step.reply, list.size());
    step.reply.insert(step.reply.end(), list.begin(), list.end());
  } else {
    step.reply = encodeMultistreamLine("na");
  }
  return step;
}

Result<std::string> multistreamSelect(ByteStream& s, const std::vector<std::string>& protocols) {
  if (protocols.empty()) return fail("multistream: nothing to propose");
  Bytes first = encodeMultistreamLine(kMultistreamHeader);
  Bytes p = encodeMultistreamLine(protocols[0]);
  // Header and first proposal go out in one write, which saves a round trip; the loop therefore
  // sends only from the second protocol on.
  first.insert(first.end(), p.begin(), p.end());
  if (auto r = s.writeAll(first); !r) return fail(r.error());
  auto header = readMultistreamLine(s);
  if (!header) return fail(header.error());
  if (*header != kMultistreamHeader) return fail(fmt::format("multistream: unexpected header {:?}", *header));
  for (size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) {
      if (auto r = s.writeAll(encodeMultistreamLine(protocols[i])); !r) return fail(r.error());
    }
    auto answer = readMultistreamLine(s);
    if (!answer) return fail(answer.error());
    if (*answer == protocols[i]) return protocols[i];
    if (*answer != "na") return fail(fmt::format("multistream: unexpected answer {:?}", *answer));
  }
  return fail(ErrorCode::ProtocolNotSupported, "multistream: protocol not supported by the remote");
}

Result<std::string> multistreamHandle(ByteStream& s, const std::vector<std::string>& supported) {
  MultistreamListener listener(supported);
  for (;;) {
    auto line = readMultistreamLine(s);
    if (!line) return fail(line.error());
    auto step = listener.onLine(*line);
    if (!step) return fail(step.error());
    // The echo must reach the dialer before the choice is returned and the protocol's own traffic
    // starts.
    if (auto r = s.writeAll(step->reply); !r) return fail(r.error());
    if (step->chosen) return *step->chosen;
  }
}

}  // namespace velorand::p2p
