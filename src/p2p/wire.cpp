/*
 * Encodes and decodes varints, protobuf fields and length-prefixed messages. The in-memory
 * functions work on spans, and the stream functions build on readExact and reuse the same varint
 * decoder. Sizes taken from the input are checked against the bytes left or the caller's limit
 * before they are used.
 */
#include "p2p/wire.h"

#include <fmt/format.h>

namespace velorand::p2p {

// Writes seven bits at a time, lowest first, with the top bit marking that more follow: 300
// becomes ac 02.
void appendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

std::optional<VarintRead> readUvarint(std::span<const uint8_t> in, size_t maxBytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < maxBytes && i < 10; ++i) {
    uint64_t b = in[i];
    // Nine bytes carry 63 bits, so the tenth has room for just one more.
    if (i == 9 && b > 1) return std::nullopt;  // beyond 64 bits
    v |= (b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return VarintRead{v, i + 1};
  }
  return std::nullopt;
}

void PbWriter::varintField(uint32_t field, uint64_t v) {
  // The key is the field number shifted left by three, plus the wire type: field 1 gives 08 here,
  // and field 2 in bytesField gives 12.
  appendUvarint(out_, (uint64_t{field} << 3) | 0);
  appendUvarint(out_, v);
}

void PbWriter::bytesField(uint32_t field, std::span<const uint8_t> v) {
  appendUvarint(out_, (uint64_t{field} << 3) | 2);
  appendUvarint(out_, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

bool PbReader::next(Field& f) {
  // An error is final: once err_ is set, later calls return false without reading further.
  if (err_ || pos_ >= in_.size()) return false;
  auto bad = [&](const char* what) {
    err_ = Error(fmt::format("protobuf: {}", what));
    return false;
  };
  auto key = readUvarint(in_.subspan(pos_));
  if (!key) return bad("bad field key");
  pos_ += key->length;
  if ((key->value >> 3) == 0 || (key->value >> 3) > 0x1fffffff) return bad("bad field number");
  // Clears what the previous field left, so callers reusing f see no stale varint or bytes.
  f = Field{};
  f.number = static_cast<uint32_t>(key->value >> 3);
  f.wireType = static_cast<uint32_t>(key->value & 7);
  switch (f.wireType) {
    case 0: {
      auto v = readUvarint(in_.subspan(pos_));
      if (!v) return bad("bad varint");
      pos_ += v->length;
      f.varint = v->value;
      return true;
    }
    case 1:
    case 5: {
      size_t n = f.wireType == 1 ? 8 : 4;
      if (in_.size() - pos_ < n) return bad("truncated fixed field");
      f.bytes = in_.subspan(pos_, n);
      pos_ += n;
      return true;
    }
    case 2: {
      auto len = readUvarint(in_.subspan(pos_));
      if (!len) return bad("bad length");
      pos_ += len->length;
      // Compared with what remains instead of adding to pos_, as a huge length could overflow the
      // sum. pos_ never passes the end, so the subtraction cannot wrap.
      if (len->value > in_.size() - pos_) return bad("length beyond message");
      // A view into the input, not a copy; it is valid only as long as the message buffer.
      f.bytes = in_.subspan(pos_, static_cast<size_t>(len->value));
      pos_ += static_cast<size_t>(len->value);
      return true;
    }
    default:
      return bad("unsupported wire type");
  }
}

// Loops because readSome may return less than asked. An empty buf succeeds without touching the
// stream, and on failure buf may be partly filled.
Result<void> readExact(ByteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.readSome(buf.subspan(got));
    if (!n) return fail(n.error());
    got += *n;
  }
  return {};
}

Result<uint64_t> readUvarintFrom(ByteStream& s, size_t maxBytes) {
  uint8_t buf[10];
  for (size_t i = 0; i < maxBytes && i < 10; ++i) {
    // One byte at a time, because anything read beyond the varint belongs to the body and could
    // not be put back.
    if (auto r = readExact(s, std::span(buf + i, 1)); !r) return fail(r.error());
    if (!(buf[i] & 0x80)) {
      auto v = readUvarint(std::span<const uint8_t>(buf, i + 1));
      if (!v) return fail("varint overflow");
      return v->value;
    }
  }
  return fail("varint too long");
}

Result<Bytes> readLengthPrefixed(ByteStream& s, size_t maxLen) {
  auto len = readUvarintFrom(s);
  if (!len) return fail(len.error());
  // Checked before the allocation, so the announced length alone cannot make it exceed maxLen.
  if (*len > maxLen) return fail(fmt::format("message of {} bytes exceeds the limit of {}", *len, maxLen));
  Bytes body(static_cast<size_t>(*len));
  if (auto r = readExact(s, body); !r) return fail(r.error());
  return body;
}

Result<void> writeLengthPrefixed(ByteStream& s, std::span<const uint8_t> body) {
  Bytes out;
  // Five bytes hold the prefix of bodies below 2^35 bytes; this is just a capacity hint.
  out.reserve(body.size() + 5);
  appendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return s.writeAll(out);
}

}  // namespace velorand::p2p
