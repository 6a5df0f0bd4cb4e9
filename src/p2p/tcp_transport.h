// The TCP transport of the host: a socket as a byte stream, listening and dialling, and the
// "/ip4/<addr>/tcp/<port>[/p2p/<id>]" multiaddrs that name TCP endpoints.
//
// Writes never hold a lock while they wait for the remote. What the socket cannot take at once
// waits in the stream's queue, in order; a writer that may wait (writeAll) waits for its bytes
// outside any lock, one that must not (writeSoon: the reader's answers and control frames, a
// sweeper's reset) leaves them there. That queue is sent on by every later write, by the reader
// while it waits for the remote, and by sendQueued().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "p2p/wire.h"

namespace velorand::p2p {

struct TCPMultiaddr {
  std::string ip;  // dotted IPv4
  uint16_t port = 0;
  std::string peerID;  // base58 text of a trailing /p2p/ part, or empty
  std::string text() const;
};
Result<TCPMultiaddr> parseTCPMultiaddr(std::string_view text);
// Binary form (as identify carries it): 04 <4 bytes> 06 <port big-endian>.
Bytes encodeTCPMultiaddr(const TCPMultiaddr& a);

// What writeSoon may leave queued on one connection by default: a few answers (an identify
// message is 8 KiB at most) and control frames.
inline constexpr size_t kTCPQueueLimit = 64 * 1024;

class TCPStream : public ByteStream {
 public:
  // Timeouts start as the socket's SO_RCVTIMEO and SO_SNDTIMEO (a dial's deadline, say).
  explicit TCPStream(Fd fd);
  ~TCPStream() override;
  TCPStream(TCPStream&&) noexcept;
  TCPStream& operator=(TCPStream&&) noexcept;
  // Sends what is queued as room appears while it waits.
  Result<size_t> readSome(std::span<uint8_t> buf) override;
  // Returns once the socket took data and everything queued before it; fails when the socket
  // took nothing for the write timeout, leaving what is left queued.
  Result<void> writeAll(std::span<const uint8_t> data) override;
  // Never waits; past the queue limit the socket is shut.
  Result<void> writeSoon(std::span<const uint8_t> data) override;
  Result<void> enqueue(std::span<const uint8_t> data) override;
  Result<void> flush() override;
  // Sends what the socket takes of the queue now, without waiting.
  void sendQueued();
  struct Backlog {
    size_t queued = 0;  // bytes waiting for room in the socket
    uint64_t sent = 0;  // bytes the socket took since the stream began
  };
  Backlog backlog() const;
  void setQueueLimit(size_t bytes);
  // Wakes any blocked read or write, and drops what is queued; safe from another thread.
  void shutdown();
  // Zero means no limit.
  void setReadTimeout(std::chrono::milliseconds t);
  void setWriteTimeout(std::chrono::milliseconds t);
  int fd() const { return fd_.get(); }
  std::string remoteAddress() const;  // "ip:port"

 private:
  struct Queue;
  // Queues data (bounded: against the limit) and returns the count of bytes handed over up to
  // its end, for waitSent.
  Result<uint64_t> put(std::span<const uint8_t> data, bool bounded);
  Result<void> waitSent(uint64_t upTo);
  Fd fd_;
  std::unique_ptr<Queue> q_;  // behind a pointer so that the stream moves
};

// A listening socket on ip:port (port 0 picks a free one) with SO_REUSEADDR.
Result<Fd> tcpListen(const std::string& ip, uint16_t port);
uint16_t boundPort(int fd);
// Connects within timeout.
Result<Fd> tcpDial(const std::string& ip, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace velorand::p2p
