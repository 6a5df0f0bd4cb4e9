// The TCP transport of the host: a socket as a blocking byte stream, listening and dialling,
// and the "/ip4/<addr>/tcp/<port>[/p2p/<id>]" multiaddrs that name TCP endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "p2p/wire.h"

namespace velorand::p2p {

struct TcpMultiaddr {
  std::string ip;  // dotted IPv4
  uint16_t port = 0;
  std::string peerId;  // base58 text of a trailing /p2p/ part, or empty
  std::string text() const;
};
Result<TcpMultiaddr> parseTcpMultiaddr(std::string_view text);
// Binary form (as identify carries it): 04 <4 bytes> 06 <port big-endian>.
Bytes encodeTcpMultiaddr(const TcpMultiaddr& a);

class TcpStream : public ByteStream {
 public:
  explicit TcpStream(Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> readSome(std::span<uint8_t> buf) override;
  Result<void> writeAll(std::span<const uint8_t> data) override;
  // Wakes any blocked read or write; safe from another thread.
  void shutdown();
  // Zero means no limit.
  void setReadTimeout(std::chrono::milliseconds t);
  void setWriteTimeout(std::chrono::milliseconds t);
  int fd() const { return fd_.get(); }
  std::string remoteAddress() const;  // "ip:port"

 private:
  Fd fd_;
};

// A listening socket on ip:port (port 0 picks a free one) with SO_REUSEADDR.
Result<Fd> tcpListen(const std::string& ip, uint16_t port);
uint16_t boundPort(int fd);
// Connects within timeout.
Result<Fd> tcpDial(const std::string& ip, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace velorand::p2p
