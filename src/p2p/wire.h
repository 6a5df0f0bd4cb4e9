// Byte-level building blocks shared by every libp2p layer: unsigned varints, a minimal
// protobuf reader and writer (only the wire types the protocols use), and the blocking
// byte-stream interface each layer (TCP, Noise, yamux stream) offers to the one above it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velorand::p2p {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view textOf(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void appendUvarint(Bytes& out, uint64_t v);
// Decodes a varint at the start of in; nullopt when truncated or longer than maxBytes.
struct VarintRead {
  uint64_t value = 0;
  size_t length = 0;
};
std::optional<VarintRead> readUvarint(std::span<const uint8_t> in, size_t maxBytes = 10);

// Big-endian (network order) fields of the fixed-layout headers (DNS, NAT-PMP). Readers
// expect the caller to have checked that p holds off + 2 (or 4) bytes.
inline uint16_t be16(std::span<const uint8_t> p, size_t off) { return static_cast<uint16_t>(p[off] << 8 | p[off + 1]); }
inline uint32_t be32(std::span<const uint8_t> p, size_t off) {
  return static_cast<uint32_t>(p[off]) << 24 | static_cast<uint32_t>(p[off + 1]) << 16 |
         static_cast<uint32_t>(p[off + 2]) << 8 | p[off + 3];
}
inline void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Protobuf writer: fields are appended in the order the caller writes them.
class PbWriter {
 public:
  void varintField(uint32_t field, uint64_t v);
  void bytesField(uint32_t field, std::span<const uint8_t> v);
  void bytesField(uint32_t field, std::string_view v) { bytesField(field, bytesOf(v)); }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Protobuf reader over one message. next() yields each field; unknown fields are skipped by
// the caller simply not looking at them. Malformed input ends the walk with an error.
class PbReader {
 public:
  struct Field {
    uint32_t number = 0;
    uint32_t wireType = 0;  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
    uint64_t varint = 0;
    std::span<const uint8_t> bytes;
  };
  explicit PbReader(std::span<const uint8_t> in) : in_(in) {}
  // false at the end of the message or on an error (then error() is set).
  bool next(Field& f);
  const std::optional<Error>& error() const { return err_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::optional<Error> err_;
};

// A blocking, ordered byte stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; an error at end of stream ("EOF") or on failure.
  virtual Result<size_t> readSome(std::span<uint8_t> buf) = 0;
  virtual Result<void> writeAll(std::span<const uint8_t> data) = 0;
  // Hands data over without waiting for the remote: it goes out behind whatever was written
  // before, and what the connection cannot take at once waits in the stream's queue. These are
  // the answers and control frames that the remote's own traffic calls for, held only up to the
  // stream's limit: past it the stream is shut and this fails. Without a queue: writeAll.
  virtual Result<void> writeSoon(std::span<const uint8_t> data) { return writeAll(data); }
  // writeAll in two steps, for a layer that puts its writes in order under a lock of its own
  // and must not wait for the remote while holding it: enqueue() takes data without waiting or
  // limit, flush() waits until everything handed over so far has gone out.
  virtual Result<void> enqueue(std::span<const uint8_t> data) { return writeAll(data); }
  virtual Result<void> flush() { return {}; }
};

Result<void> readExact(ByteStream& s, std::span<uint8_t> buf);
// Reads a varint byte by byte (never past it), at most maxBytes long.
Result<uint64_t> readUvarintFrom(ByteStream& s, size_t maxBytes = 10);
// uvarint length + body; fails when the length exceeds maxLen, without reading the body.
Result<Bytes> readLengthPrefixed(ByteStream& s, size_t maxLen);
Result<void> writeLengthPrefixed(ByteStream& s, std::span<const uint8_t> body);

}  // namespace velorand::p2p
