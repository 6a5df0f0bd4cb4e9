/*
 * Asks the network's gateway over NAT-PMP to forward a TCP port to this machine and keeps that
 * mapping alive. start takes the gateway from the options or the routing table, connects a UDP
 * socket to it and launches a thread. That thread loops in run: it requests the mapping through
 * exchange, asks for the external address, publishes the outcome in state_ and sleeps until
 * renewal or retry is due. mu_ guards state_, which state() copies for other threads. A stop
 * request ends the loop, and a mapping held at that point is then given back.
 */
#include "p2p/nat_pmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace velorand::p2p {
namespace {

// An answer carries the request's opcode plus 128, so a TCP mapping request (2) is answered with
// 130.
constexpr uint8_t kOpAddress = 0, kOpMapTCP = 2, kAnswer = 128;

const char* resultText(uint16_t code) {
  switch (code) {
    case 1: return "unsupported version";
    case 2: return "not authorized or refused";
    case 3: return "network failure";
    case 4: return "out of resources";
    case 5: return "unsupported opcode";
    default: return "unknown result";
  }
}

// The result code is examined before the full length, so an error answer that stops after its
// first four bytes is reported by its code and not as a short one. Callers read fixed offsets
// afterwards, so size must cover the last byte they use.
Result<void> checkHeader(std::span<const uint8_t> p, uint8_t opcode, size_t size) {
  if (p.size() < 4) return fail("nat-pmp: short answer");
  if (p[0] != 0) return fail(fmt::format("nat-pmp: version {}", p[0]));
  if (p[1] != opcode) return fail(fmt::format("nat-pmp: opcode {} where {} was expected", p[1], opcode));
  if (uint16_t code = be16(p, 2); code != 0) return fail(fmt::format("nat-pmp: {} ({})", resultText(code), code));
  if (p.size() < size) return fail("nat-pmp: short answer");
  return {};
}

}  // namespace

// Picks the default route with the lowest metric; on equal metrics the earlier line wins. Returns
// nullopt when no line qualifies, which includes empty text.
std::optional<std::string> defaultGatewayFromRoutes(std::string_view text) {
  std::optional<std::string> best;
  unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
  const std::vector<std::string> lines = split(text, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {  // after the column names
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    const std::vector<std::string> f = splitFieldsCopy(lines[i]);
    // Mask is the eighth column, so shorter lines, such as the empty one after the final line
    // feed, are passed over before any field is used.
    if (f.size() < 8) continue;
    const std::string &dest = f[1], &gw = f[2], &flags = f[3], &metric = f[6], &mask = f[7];
    constexpr unsigned long kUp = 0x1, kGateway = 0x2;
    const unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    // Destination and mask both zero match every address, which makes it a default route; it must
    // also be up and lead through a gateway.
    if (dest != "00000000" || mask != "00000000" || (fl & (kUp | kGateway)) != (kUp | kGateway)) continue;
    const unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
    if (best && m >= bestMetric) continue;
    // The kernel prints the address's bytes as one number in the machine's own byte order:
    // read back into an in_addr, they are in network order again on either endianness.
    in_addr a{};
    // On a little-endian machine "0102A8C0" is stored as the bytes C0 A8 02 01, which is
    // 192.168.2.1.
    a.s_addr = static_cast<in_addr_t>(std::strtoul(gw.c_str(), nullptr, 16));
    char buf[INET_ADDRSTRLEN];
    // Skipped before best and bestMetric change, so an unusable entry cannot displace a good one.
    if (!::inet_ntop(AF_INET, &a, buf, sizeof buf) || a.s_addr == 0) continue;
    best = buf;
    bestMetric = m;
  }
  return best;
}

Bytes encodeNATPMPMapRequest(uint16_t internalPort, uint16_t suggestedExternalPort, uint32_t lifetimeSeconds) {
  Bytes out{0, kOpMapTCP, 0, 0};
  put16(out, internalPort);
  put16(out, suggestedExternalPort);
  // The 32-bit lifetime goes out as two halves, high one first: 100000 seconds is 0x000186A0, sent
  // as 0001 and 86A0. A lifetime of 0 asks for the mapping's removal.
  put16(out, static_cast<uint16_t>(lifetimeSeconds >> 16));
  put16(out, static_cast<uint16_t>(lifetimeSeconds));
  return out;
}

Bytes encodeNATPMPAddressRequest() { return Bytes{0, kOpAddress}; }

Result<NATPMPMapping> parseNATPMPMapResponse(std::span<const uint8_t> p) {
  if (auto r = checkHeader(p, kAnswer + kOpMapTCP, 16); !r) return fail(r.error());
  // Internal port, external port and granted lifetime. The gateway may grant another port or
  // lifetime than was asked for, so callers must use these values. Bytes 4 to 7, the gateway's
  // clock, are not read.
  return NATPMPMapping{be16(p, 8), be16(p, 10), be32(p, 12)};
}

Result<std::string> parseNATPMPAddressResponse(std::span<const uint8_t> p) {
  if (auto r = checkHeader(p, kAnswer + kOpAddress, 12); !r) return fail(r.error());
  return fmt::format("{}.{}.{}.{}", p[8], p[9], p[10], p[11]);
}

Result<std::unique_ptr<NATPortMapping>> NATPortMapping::start(std::stop_token stop, NATPortMappingOptions opts) {
  // A gateway given in the options skips the routing table altogether.
  if (opts.gateway.empty()) {
    // An unreadable table has no default route either.
    auto routes = opts.env->files.read(opts.routesFile, kMaxSmallFileBytes);
    auto gw = defaultGatewayFromRoutes(routes.value_or(std::string()));
    if (!gw) return fail("nat-pmp: no default gateway");
    opts.gateway = *gw;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(opts.gatewayPort);
  if (::inet_pton(AF_INET, opts.gateway.c_str(), &to.sin_addr) != 1)
    return fail("nat-pmp: bad gateway address " + opts.gateway);
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fail(fmt::format("nat-pmp: socket: {}", std::strerror(errno)));
  // Connected: the kernel drops datagrams from anyone but the gateway's NAT-PMP port.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return fail(fmt::format("nat-pmp: connect {}: {}", opts.gateway, std::strerror(errno)));
  auto m = std::unique_ptr<NATPortMapping>(new NATPortMapping(std::move(opts), std::move(sock)));
  // The stop callback and the thread both keep this raw pointer. It stays valid when the
  // unique_ptr moves to the caller, because the object itself does not move, and the destructor
  // joins the thread before the members go away.
  auto* self = m.get();
  // If stop was already requested, the callback runs right here and the thread finds the stop
  // before sending anything.
  self->parentStop_.emplace(stop, [self] { self->stopSrc_.request_stop(); });
  // run watches the token of stopSrc_, which both the caller's stop and the destructor trigger;
  // the token that Thread passes in is ignored.
  auto t = Thread::start("p2p-natpmp", [self, tok = self->stopSrc_.get_token()](std::stop_token) { self->run(tok); });
  if (!t) return fail(t.error());
  self->thread_ = std::move(*t);
  return m;
}

NATPortMapping::~NATPortMapping() {
  // The stop has to come before the join, or run would carry on renewing. The join can take a
  // while, since run may be inside an exchange and may then wait for the answer to its removal
  // request.
  stopSrc_.request_stop();
  thread_.join();
  parentStop_.reset();
}

NATPortMapping::State NATPortMapping::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

// Sends the request and waits for a datagram with the matching answer opcode, resending with a
// doubled wait each time: a first timeout of 250 ms and three attempts would wait 250, 500 and
// 1000 ms. The result code and ports are left to the caller to check. The socket has no lock;
// after start, the discovery of answers happens on the run thread alone.
Result<Bytes> NATPortMapping::exchange(std::span<const uint8_t> request, uint8_t wantOpcode, std::stop_token st) {
  auto timeout = opts_.firstTimeout;
  for (int attempt = 0; attempt < opts_.attempts && !st.stop_requested(); ++attempt, timeout *= 2) {
    if (::send(sock_.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
      return fail(fmt::format("nat-pmp: send to {}: {}", opts_.gateway, std::strerror(errno)));
    // Retransmission timing is the network's own, on the real monotonic clock.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds, so the last fraction counts as expired instead
      // of spinning on zero-length polls.
      if (left.count() <= 0) break;
      pollfd p{sock_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
      std::array<uint8_t, 64> buf;
      ssize_t n = ::recv(sock_.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        // On a connected UDP socket this reports an ICMP port-unreachable message: nothing listens
        // there, so further attempts are pointless.
        if (errno == ECONNREFUSED) return fail("nat-pmp: the gateway does not answer NAT-PMP");
        continue;
      }
      // A stray or stale datagram (another opcode) is not the answer: keep waiting.
      if (n >= 2 && buf[1] == static_cast<uint8_t>(kAnswer + wantOpcode)) return Bytes(buf.begin(), buf.begin() + n);
      if (st.stop_requested()) break;
    }
  }
  return fail("nat-pmp: no answer from " + opts_.gateway);
}

void NATPortMapping::run(std::stop_token st) {
  // Local to this thread and never notified; the pair exists so that wait_for can be interrupted
  // by the stop token.
  std::mutex m;
  std::condition_variable_any cv;
  MonoTime next = opts_.env->clock->monotonic();
  // Suggests our own port first and afterwards the one last granted, so that renewals ask to keep
  // the same external port.
  uint16_t external = opts_.port;
  bool mapped = false;
  while (!st.stop_requested()) {
    {
      // Real-time slices, so that a test's fake clock is noticed within one.
      std::unique_lock lk(m);
      while (!st.stop_requested() && opts_.env->clock->monotonic() < next) cv.wait_for(lk, st, std::chrono::seconds(1), [] { return false; });
    }
    if (st.stop_requested()) break;
    auto answer = exchange(encodeNATPMPMapRequest(opts_.port, external, static_cast<uint32_t>(opts_.lifetime.count())),
                           kOpMapTCP, st);
    Result<NATPMPMapping> mapping = answer ? parseNATPMPMapResponse(*answer) : fail(answer.error());
    // The opcode alone cannot tell which port an answer belongs to, so the internal port is
    // compared here.
    if (mapping && mapping->internalPort != opts_.port) mapping = fail("nat-pmp: answer for another port");
    if (!mapping) {
      debugLog("[p2p] port mapping on {} failed: {}", opts_.gateway, mapping.error().text);
      std::lock_guard lk(mu_);
      state_.mapped = mapped = false;
      state_.lastError = mapping.error().text;
      ++state_.failures;
      // external is left as it was, so the retry suggests the same port again.
      next = opts_.env->clock->monotonic() + opts_.retryAfterFailure;
      continue;
    }
    // The address is optional: if this exchange or its parsing fails, the mapping still counts and
    // externalIP is published empty.
    std::string ip;
    if (auto a = exchange(encodeNATPMPAddressRequest(), kOpAddress, st))
      if (auto parsed = parseNATPMPAddressResponse(*a)) ip = *parsed;
    external = mapping->externalPort;
    {
      std::lock_guard lk(mu_);
      // Read before it is set below, to tell a new mapping from a renewal. A success that follows
      // a failure therefore counts as new.
      if (!state_.mapped)
        debugLog("[p2p] port {} mapped to {}:{} on {}", opts_.port, ip, external, opts_.gateway);
      else
        ++state_.renewals;
      state_.mapped = mapped = true;
      state_.externalIP = ip;
      state_.externalPort = external;
      state_.lastError.clear();
    }
    // Renewed at half the lifetime granted (at least a minute apart, whatever it says).
    const auto granted = std::chrono::seconds(std::max<uint32_t>(mapping->lifetimeSeconds, 120));
    // A grant of 3600 seconds is renewed after 1800. One of 0 or 60 is treated as 120 and renewed
    // after 60, which keeps a tiny value from turning this into a busy loop.
    next = opts_.env->clock->monotonic() + granted / 2;
  }
  // With no mapping held there is nothing to remove, and the exit need not wait for the gateway.
  if (!mapped) return;
  // Removed on the way out: one request, its answer awaited briefly and then forgotten.
  auto bye = encodeNATPMPMapRequest(opts_.port, 0, 0);
  (void)::send(sock_.get(), bye.data(), bye.size(), MSG_NOSIGNAL);
  pollfd p{sock_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(opts_.firstTimeout.count())) > 0) {
    std::array<uint8_t, 64> buf;
    (void)::recv(sock_.get(), buf.data(), buf.size(), 0);
  }
  std::lock_guard lk(mu_);
  state_.mapped = false;
}

}  // namespace velorand::p2p
