/*
 * Carries bytes over a TCP socket, and holds the socket setup and the ip4/tcp multiaddr forms that
 * go with it. Writers pass through put, which sends what the socket takes at once and queues the
 * rest; waitSent, readSome and sendQueued then drain that queue in order. readSome drains while it
 * waits, so two ends that both have output pending don't hold each other up for good. One mutex
 * guards the queue, its counters and the timeouts, and it is not held across poll or recv.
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

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"

namespace velorand::p2p {
namespace {

Error sysError(const char* what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// 1500 ms becomes 1 s and 500000 us. Zero stays zero, which the socket options take as no timeout.
timeval toTimeval(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return tv;
}

std::chrono::milliseconds socketTimeout(int fd, int option) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return std::chrono::milliseconds(0);
  return std::chrono::seconds(tv.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(tv.tv_usec));
}

// What is left of timeout after elapsed, for poll: -1 without a timeout, 0 once it is spent.
int pollWait(std::chrono::milliseconds timeout, std::chrono::steady_clock::duration elapsed) {
  if (timeout.count() <= 0) return -1;
  // Rounded up, because callers take 0 as expired: 0.3 ms left gives 1, not 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(timeout - elapsed);
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// State shared by readers and writers. Its methods don't lock, so the caller must hold mu. Until a
// failure, handedOver equals sent plus queued whenever mu is free.
struct TCPStream::Queue {
  struct Segment {
    Bytes bytes;
    // How much of bytes has already gone out; the sent part stays in memory until the whole
    // segment is popped.
    size_t pos = 0;
    // Set for writeSoon's bytes, which count towards limit.
    bool bounded = false;
  };
  mutable std::mutex mu;
  std::deque<Segment> segments;
  size_t queued = 0;         // unsent bytes of segments
  size_t boundedQueued = 0;  // of those, what writeSoon left
  uint64_t handedOver = 0;   // every byte written, sent at once or queued
  uint64_t sent = 0;
  size_t limit = kTCPQueueLimit;
  std::chrono::milliseconds readTimeout{0};
  std::chrono::milliseconds writeTimeout{0};
  std::optional<Error> failed;  // why nothing can be written any more
  bool dropped = false;         // shut by us for a remote that does not take its answers

  // Keeps the first reason, since later errors are mostly its consequences. Emptying the queue
  // also ends readSome's wait for room to write.
  void fail(Error e) {
    if (!failed) failed = std::move(e);
    segments.clear();
    queued = boundedQueued = 0;
  }
  // Sends from p until the socket takes no more; false after a failure.
  bool sendSome(int fd, std::span<const uint8_t>& p) {
    while (!p.empty()) {
      // MSG_DONTWAIT keeps a full socket from blocking us with mu held, and MSG_NOSIGNAL turns a
      // closed connection into an error instead of SIGPIPE.
      ssize_t n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        fail(sysError("tcp: write"));
        return false;
      }
      p = p.subspan(static_cast<size_t>(n));
      sent += static_cast<uint64_t>(n);
    }
    return true;
  }
  void sendQueued(int fd) {
    while (!segments.empty() && !failed) {
      auto& front = segments.front();
      std::span<const uint8_t> rest = std::span(front.bytes).subspan(front.pos);
      const size_t before = rest.size();
      // On failure the segments are already cleared and front refers to nothing, so return before
      // touching it.
      if (!sendSome(fd, rest)) return;
      const size_t n = before - rest.size();
      // With 70 bytes left and 50 taken, pos and the counters move by 50 and the last 20 stay at
      // the front for the next call.
      front.pos += n;
      queued -= n;
      if (front.bounded) boundedQueued -= n;
      if (!rest.empty()) return;  // the socket is full
      segments.pop_front();
    }
  }
};

// Takes over timeouts already set on the socket, so the one given to tcpDial goes on as the write
// timeout.
TCPStream::TCPStream(Fd fd) : fd_(std::move(fd)), q_(std::make_unique<Queue>()) {
  q_->readTimeout = socketTimeout(fd_.get(), SO_RCVTIMEO);
  q_->writeTimeout = socketTimeout(fd_.get(), SO_SNDTIMEO);
}
// Defaulted here because Queue is complete only in this file.
TCPStream::~TCPStream() = default;
TCPStream::TCPStream(TCPStream&&) noexcept = default;
TCPStream& TCPStream::operator=(TCPStream&&) noexcept = default;

std::string TCPMultiaddr::text() const {
  auto s = fmt::format("/ip4/{}/tcp/{}", ip, port);
  if (!peerID.empty()) s += "/p2p/" + peerID;
  return s;
}

Result<TCPMultiaddr> parseTCPMultiaddr(std::string_view text) {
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
  std::string ip(parts[1]);
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return fail("multiaddr: bad IPv4 address");
  auto port = parseDecimalInt(parts[3]);
  if (!port || *port < 0 || *port > 65535) return fail("multiaddr: bad port");
  TCPMultiaddr out{ip, static_cast<uint16_t>(*port), {}};
  if (parts.size() == 6) {
    // Both spellings are accepted, and text() writes p2p. The id itself is kept as text, not
    // checked here.
    if (parts[4] != "p2p" && parts[4] != "ipfs") return fail(fmt::format("multiaddr: unsupported {:?}", text));
    out.peerID = std::string(parts[5]);
  }
  return out;
}

Bytes encodeTCPMultiaddr(const TCPMultiaddr& a) {
  in_addr ia{};
  inet_pton(AF_INET, a.ip.c_str(), &ia);
  Bytes out(8);
  out[0] = 0x04;
  std::memcpy(&out[1], &ia.s_addr, 4);
  out[5] = 0x06;
  out[6] = static_cast<uint8_t>(a.port >> 8);
  out[7] = static_cast<uint8_t>(a.port);
  return out;
}

// Returns as soon as some bytes arrive. buf must not be empty, as a zero-byte recv would look like
// EOF.
Result<size_t> TCPStream::readSome(std::span<uint8_t> buf) {
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lk(q_->mu);
    timeout = q_->readTimeout;
  }
  // Whatever writers left queued goes out as the remote makes room, while we wait for it.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lk(q_->mu);
      q_->sendQueued(fd_.get());
      // With nothing left to send, the blocking recv below can do the waiting under SO_RCVTIMEO.
      if (q_->segments.empty()) break;
    }
    pollfd p{fd_.get(), POLLIN | POLLOUT, 0};
    int r = ::poll(&p, 1, pollWait(timeout, std::chrono::steady_clock::now() - start));
    if (r == 0) return fail("tcp: read timeout");
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (p.revents & ~POLLOUT) != 0) break;  // readable, or gone: recv says which
  }
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // Saved at once, because taking the lock may change errno; it is put back for sysError below.
    const int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    {
      // The reason we shut it is more use to whoever logs the end than what recv says now.
      std::lock_guard lk(q_->mu);
      if (q_->dropped) return fail(*q_->failed);
    }
    if (n == 0) return fail("EOF");
    if (err == EAGAIN || err == EWOULDBLOCK) return fail("tcp: read timeout");
    errno = err;
    return fail(sysError("tcp: read"));
  }
}

// Returns the stream position just after data, which waitSent takes as its target.
Result<uint64_t> TCPStream::put(std::span<const uint8_t> data, bool bounded) {
  std::lock_guard lk(q_->mu);
  auto& q = *q_;
  if (q.failed) return fail(*q.failed);
  q.handedOver += data.size();
  // Straight to the socket while nothing waits before it.
  if (q.segments.empty() && !q.sendSome(fd_.get(), data)) return fail(*q.failed);
  // sendSome has moved data past what went out, so only the unsent tail is left from here on.
  if (data.empty()) return q.handedOver;
  // Only writeSoon's bytes count. With a limit of 1000 and 900 waiting, a tail of 150 ends the
  // connection, however much writeAll has queued.
  if (bounded && q.boundedQueued + data.size() > q.limit) {
    q.fail(Error(fmt::format("tcp: more than {} bytes of answers left unread", q.limit)));
    // Set under the same lock as the reason and before the shutdown, so a reader woken by it finds
    // both.
    q.dropped = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    return fail(*q.failed);
  }
  // Segments of different kinds are never merged, or boundedQueued could not be reduced correctly.
  // The size check starts a new segment in time, so memory of sent bytes is released.
  if (!q.segments.empty() && q.segments.back().bounded == bounded && q.segments.back().bytes.size() < kTCPQueueLimit) {
    auto& back = q.segments.back().bytes;
    back.insert(back.end(), data.begin(), data.end());
  } else {
    q.segments.push_back({Bytes(data.begin(), data.end()), 0, bounded});
  }
  q.queued += data.size();
  if (bounded) q.boundedQueued += data.size();
  return q.handedOver;
}

Result<void> TCPStream::waitSent(uint64_t upTo) {
  std::chrono::milliseconds timeout;
  uint64_t lastSent;
  {
    std::lock_guard lk(q_->mu);
    timeout = q_->writeTimeout;
    lastSent = q_->sent;
  }
  // The timeout runs while the socket takes nothing, as SO_SNDTIMEO's does.
  auto progressAt = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lk(q_->mu);
      q_->sendQueued(fd_.get());
      if (q_->failed) return fail(*q_->failed);
      if (q_->sent >= upTo) return {};
      // Progress on anyone's bytes restarts the clock, since the queue is sent in order and ours
      // may be far back.
      if (q_->sent != lastSent) {
        lastSent = q_->sent;
        progressAt = std::chrono::steady_clock::now();
      }
    }
    const int wait = pollWait(timeout, std::chrono::steady_clock::now() - progressAt);
    // The bytes stay queued and may still go out, so a caller that sends them again would
    // duplicate them.
    if (wait == 0) return fail("tcp: write timeout");
    pollfd p{fd_.get(), POLLOUT, 0};
    (void)::poll(&p, 1, wait);
  }
}

Result<void> TCPStream::writeAll(std::span<const uint8_t> data) {
  auto upTo = put(data, false);
  if (!upTo) return fail(upTo.error());
  return waitSent(*upTo);
}

Result<void> TCPStream::writeSoon(std::span<const uint8_t> data) {
  auto r = put(data, true);
  if (!r) return fail(r.error());
  return {};
}

// Neither waits nor counts towards the limit, so the caller has to keep the amount in check, for
// instance with flush or backlog.
Result<void> TCPStream::enqueue(std::span<const uint8_t> data) {
  auto r = put(data, false);
  if (!r) return fail(r.error());
  return {};
}

Result<void> TCPStream::flush() {
  uint64_t upTo;
  {
    std::lock_guard lk(q_->mu);
    // A snapshot: bytes handed over after this don't prolong the wait.
    upTo = q_->handedOver;
  }
  return waitSent(upTo);
}

void TCPStream::sendQueued() {
  std::lock_guard lk(q_->mu);
  q_->sendQueued(fd_.get());
}

TCPStream::Backlog TCPStream::backlog() const {
  std::lock_guard lk(q_->mu);
  return {q_->queued, q_->sent};
}

void TCPStream::setQueueLimit(size_t bytes) {
  std::lock_guard lk(q_->mu);
  // Takes effect at the next writeSoon that leaves bytes over; what is already queued stays.
  q_->limit = bytes;
}

void TCPStream::shutdown() {
  ::shutdown(fd_.get(), SHUT_RDWR);
  // Locked only after the socket is shut, which wakes threads blocked in poll or recv. dropped is
  // left alone, so readers see a plain EOF.
  std::lock_guard lk(q_->mu);
  q_->fail(Error("tcp: shut down"));
}

void TCPStream::setReadTimeout(std::chrono::milliseconds t) {
  auto tv = toTimeval(t);
  // Needed in both places: recv obeys the socket option, while the poll loop in readSome uses the
  // stored value.
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::lock_guard lk(q_->mu);
  q_->readTimeout = t;
}

void TCPStream::setWriteTimeout(std::chrono::milliseconds t) {
  std::lock_guard lk(q_->mu);
  // No socket option here, as sends never block and waitSent does the timing.
  q_->writeTimeout = t;
}

std::string TCPStream::remoteAddress() const {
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
  // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT.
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

// Tells which port the kernel chose after listening on port 0; 0 means the lookup failed.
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
  // On Linux this also limits how long connect may block.
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    if (errno == EINTR) continue;
    return fail(sysError(fmt::format("dial tcp {}:{}", ip, port).c_str()));
  }
  int one = 1;
  // Sends small writes at once instead of holding them back to be combined.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace velorand::p2p
