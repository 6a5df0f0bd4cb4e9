#include "p2p/multistream.h"

#include <algorithm>

#include <fmt/format.h>

namespace velorand::p2p {
namespace {
constexpr int kMaxProposals = 32;
}

Bytes encodeMultistreamLine(std::string_view text) {
  Bytes out;
  appendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

Result<std::string> readMultistreamLine(ByteStream& s) {
  auto len = readUvarintFrom(s, 2);
  if (!len) return fail(len.error().wrap("multistream"));
  if (*len == 0 || *len > kMultistreamMaxLine) return fail(fmt::format("multistream: bad message length {}", *len));
  std::string line(static_cast<size_t>(*len), '\0');
  if (auto r = readExact(s, std::span(reinterpret_cast<uint8_t*>(line.data()), line.size())); !r)
    return fail(r.error().wrap("multistream"));
  if (line.back() != '\n') return fail("multistream: missing newline");
  line.pop_back();
  return line;
}

Result<std::string> multistreamSelect(ByteStream& s, const std::vector<std::string>& protocols) {
  if (protocols.empty()) return fail("multistream: nothing to propose");
  Bytes first = encodeMultistreamLine(kMultistreamHeader);
  Bytes p = encodeMultistreamLine(protocols[0]);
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
  return fail("multistream: protocol not supported by the remote");
}

Result<std::string> multistreamHandle(ByteStream& s, const std::vector<std::string>& supported) {
  auto header = readMultistreamLine(s);
  if (!header) return fail(header.error());
  if (*header != kMultistreamHeader) return fail(fmt::format("multistream: unexpected header {:?}", *header));
  if (auto r = s.writeAll(encodeMultistreamLine(kMultistreamHeader)); !r) return fail(r.error());
  for (int i = 0; i < kMaxProposals; ++i) {
    auto proposal = readMultistreamLine(s);
    if (!proposal) return fail(proposal.error());
    if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
      if (auto r = s.writeAll(encodeMultistreamLine(*proposal)); !r) return fail(r.error());
      return *proposal;
    }
    Bytes answer;
    if (*proposal == "ls") {
      Bytes list;
      for (const auto& p : supported) {
        auto l = encodeMultistreamLine(p);
        list.insert(list.end(), l.begin(), l.end());
      }
      list.push_back('\n');
      appendUvarint(answer, list.size());
      answer.insert(answer.end(), list.begin(), list.end());
    } else {
      answer = encodeMultistreamLine("na");
    }
    if (auto r = s.writeAll(answer); !r) return fail(r.error());
  }
  return fail("multistream: too many proposals");
}

}  // namespace velorand::p2p
