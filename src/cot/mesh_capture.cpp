/*
 * Sets up multicast capture on the caller's thread, then moves the descriptors to a worker thread.
 * There each packet is checked against a few IP header fields before it reaches the reassembler,
 * so other traffic takes no room in it. The UDP port is checked only on a whole datagram, because
 * later fragments carry no UDP header. The matching payload goes to the handler on the worker
 * thread, so a slow handler holds up reading.
 */
#include "cot/mesh_capture.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/threads.h"

namespace velorand {

namespace {

std::string systemErrorText(int err) { return std::strerror(err); }

void captureLoop(std::stop_token own, std::stop_token outer, Fd udp, Fd pkt, Fd wake, uint32_t groupNet,
                 uint16_t port, PacketHandler handler, MeshCaptureOptions opts) {
  (void)udp;  // held only to keep the group membership for the thread's life
  // Either stop signal wakes the poll at once; the 1 s receive time-out is the fallback.
  auto poke = [fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  };
  // Each callback runs at once if its stop was already requested. They hold the bare descriptor
  // number, so they must unregister before wake closes: as locals they are destroyed before the
  // parameters.
  std::stop_callback onOuter(outer, poke);
  std::stop_callback onOwn(own, poke);

  Ipv4Reassembler reasm(opts.reassembly);
  std::string buf(65536, '\0');
  while (!own.stop_requested() && !outer.stop_requested()) {
    pollfd fds[2] = {{pkt.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // The wake counter is not read back, since a wake-up means a stop was requested and the loop
    // test then ends the thread.
    if (::poll(fds, 2, 1000) <= 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_ll from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(pkt.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    // Twenty bytes is the shortest IPv4 header, so the reads of p[9] and p[16] to p[19] stay
    // inside the packet. The test also drops recvfrom's -1.
    if (n < 20) continue;
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    if ((p[0] >> 4) != 4 || p[9] != 17) continue;
    uint32_t dst;
    // Both addresses stay in network byte order, so they compare without a swap.
    std::memcpy(&dst, p + 16, 4);
    if (dst != groupNet) continue;

    auto dgram = reasm.add(std::string_view(buf.data(), static_cast<size_t>(n)), opts.env->clock->monotonic());
    if (!dgram) continue;
    // The low nibble counts 4-byte words: 0x46 gives 6 * 4 = 24, so with four bytes of options the
    // UDP header starts at byte 24.
    size_t hl = (static_cast<uint8_t>((*dgram)[0]) & 0x0f) * 4u;
    if (dgram->size() < hl + 8) continue;
    uint16_t dport = static_cast<uint16_t>((static_cast<uint8_t>((*dgram)[hl + 2]) << 8) |
                                           static_cast<uint8_t>((*dgram)[hl + 3]));
    if (dport != port) continue;
    handler(dgram->substr(hl + 8));
  }
}

}  // namespace

Result<Thread> captureMeshMulticast(std::stop_token stop, const std::optional<std::string>& iface,
                                          const std::string& group, uint16_t port, PacketHandler handler,
                                          MeshCaptureOptions opts) {
  if (!iface) return fail("packet capture needs the mesh interface (set VELORAND_COT_MESH_IF)");
  in_addr groupAddr{};
  if (::inet_pton(AF_INET, group.c_str(), &groupAddr) != 1) return fail(fmt::format("bad group address {}", group));
  unsigned ifindex = ::if_nametoindex(iface->c_str());

  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp.valid()) return fail("listen udp4 0.0.0.0:0: socket: " + systemErrorText(errno));
  // Port 0 lets the kernel pick a free one: this socket exists for the membership, and the group's
  // own port may be taken.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return fail("listen udp4 0.0.0.0:0: bind: " + systemErrorText(errno));

  ip_mreqn mreq{};
  mreq.imr_multiaddr = groupAddr;
  mreq.imr_ifindex = static_cast<int>(ifindex);
  // Index 0 is refused because the kernel would otherwise choose an interface itself.
  if (ifindex == 0 || ::setsockopt(udp.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    std::string cause = ifindex == 0 ? "no such network interface" : systemErrorText(errno);
    return fail(fmt::format("join {} on {}: {}", group, *iface, cause));
  }

  Fd pkt(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
  if (!pkt.valid()) return fail("packet socket: " + systemErrorText(errno));
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = static_cast<int>(ifindex);
  if (::bind(pkt.get(), reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0)
    return fail(fmt::format("bind packet socket to {}: {}", *iface, systemErrorText(errno)));
  timeval tv{1, 0};
  (void)::setsockopt(pkt.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Non-blocking, so a thread that requests a stop cannot hang in the write.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail("eventfd: " + systemErrorText(errno));

  return Thread::start("cot-capture", [stop, udp = std::move(udp), pkt = std::move(pkt), wake = std::move(wake),
                                        g = groupAddr.s_addr, port, handler = std::move(handler),
                                        opts](std::stop_token own) mutable {
    captureLoop(own, stop, std::move(udp), std::move(pkt), std::move(wake), g, port, std::move(handler), opts);
  });
}

}  // namespace velorand
