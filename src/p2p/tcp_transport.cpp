/*
 * Provides blocking IPv4 TCP sockets as byte streams, and reads and writes the multiaddrs that
 * name them. tcpListen and tcpDial hand back an owned descriptor, and a TcpStream takes such a
 * descriptor over for reading and writing. Time limits are kernel socket options, not timers, so
 * an expired one shows up as EAGAIN from recv or send, which the stream reports as a timeout
 * error.
 */
#include "p2p/tcp_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>

#include <fmt/format.h>

#include "base/strings.h"

namespace velorand::p2p {
namespace {

Error sysError(const char* what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// 2500 ms becomes 2 s and 500000 us. Zero stays zero, which the socket options take as no limit.
timeval toTimeval(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return tv;
}

}  // namespace

std::string TcpMultiaddr::text() const {
  auto s = fmt::format("/ip4/{}/tcp/{}", ip, port);
  if (!peerId.empty()) s += "/p2p/" + peerId;
  return s;
}

Result<TcpMultiaddr> parseTcpMultiaddr(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  if (text.empty() || text[0] != '/') return fail("multiaddr: must start with /");
  while (pos < text.size()) {
    size_t next = text.find('/', pos + 1);
    if (next == std::string_view::npos) next = text.size();
    parts.push_back(text.substr(pos + 1, next - pos - 1));
    pos = next;
  }
  if (parts.size() != 4 && parts.size() != 6) return fail(fmt::format("multiaddr: unsupported {:?}", text));
  if (parts[0] != "ip4" || parts[2] != "tcp") return fail(fmt::format("multiaddr: unsupported {:?}", text));
  in_addr a{};
  // inet_pton needs a terminated string, which a view into text is not.
  std::string ip(parts[1]);
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return fail("multiaddr: bad IPv4 address");
  auto port = parseDecimalInt(parts[3]);
  if (!port || *port < 0 || *port > 65535) return fail("multiaddr: bad port");
  TcpMultiaddr out{ip, static_cast<uint16_t>(*port), {}};
  if (parts.size() == 6) {
    if (parts[4] != "p2p" && parts[4] != "ipfs") return fail(fmt::format("multiaddr: unsupported {:?}", text));
    // Kept as text without decoding; whether it is a valid peer id is left to PeerId::fromText. An
    // "ipfs" part is accepted here, but text() writes it back as "p2p".
    out.peerId = std::string(parts[5]);
  }
  return out;
}

Bytes encodeTcpMultiaddr(const TcpMultiaddr& a) {
  in_addr ia{};
  inet_pton(AF_INET, a.ip.c_str(), &ia);
  Bytes out(8);
  out[0] = 0x04;
  // s_addr is already in network order, so it is copied as is. The port is in host order and is
  // split by hand: 4001 becomes 0f a1.
  std::memcpy(&out[1], &ia.s_addr, 4);
  out[5] = 0x06;
  out[6] = static_cast<uint8_t>(a.port >> 8);
  out[7] = static_cast<uint8_t>(a.port);
  return out;
}

Result<size_t> TcpStream::readSome(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // Zero means the other side closed its sending half. An empty buf would give zero as well, so
    // callers must offer room for at least one byte.
    if (n == 0) return fail("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("tcp: read timeout");
    return fail(sysError("tcp: read"));
  }
}

Result<void> TcpStream::writeAll(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Part of the data may already have gone out, so after a failure the caller cannot simply
      // send the same buffer again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("tcp: write timeout");
      return fail(sysError("tcp: write"));
    }
    // send may take fewer bytes than offered; go on with the rest.
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Ends the connection but leaves the descriptor open until fd_ is destroyed, so its number cannot
// be reused under a thread still blocked on it.
void TcpStream::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

void TcpStream::setReadTimeout(std::chrono::milliseconds t) {
  auto tv = toTimeval(t);
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void TcpStream::setWriteTimeout(std::chrono::milliseconds t) {
  auto tv = toTimeval(t);
  setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string TcpStream::remoteAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(sa.sin_port));
}

Result<Fd> tcpListen(const std::string& ip, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(sysError("tcp: socket"));
  int one = 1;
  // Has to come before bind to have effect; it lets a restarted host bind again while old
  // connections linger in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return fail("tcp: bad listen address");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return fail(sysError(fmt::format("listen tcp {}:{}", ip, port).c_str()));
  if (::listen(fd.get(), 64) != 0) return fail(sysError("tcp: listen"));
  return fd;
}

// Tells which port the kernel picked after a bind to port 0. Returns 0 on failure, which is not a
// port a bound socket can have.
uint16_t boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

Result<Fd> tcpDial(const std::string& ip, uint16_t port, std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(sysError("tcp: socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return fail("tcp: bad address");
  auto tv = toTimeval(timeout);
  // On Linux the send timeout also limits connect, so it is set first. It stays on the socket and
  // governs later writes until setWriteTimeout replaces it.
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    if (errno == EINTR) continue;
    return fail(sysError(fmt::format("dial tcp {}:{}", ip, port).c_str()));
  }
  int one = 1;
  // Turns off Nagle's algorithm, so small writes are not held back waiting for acknowledgements.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace velorand::p2p
