/*
 * Carries CoT events between a multicast group on the mesh and a cloud sender, in both directions.
 * Datagrams come from a UDP socket, or from packet capture when that socket cannot be set up, and
 * go through onMesh; relayed texts go through onCloud. Both take the same mutex and share admit
 * and its memory of seen keys, which is what stops an event from circling between the two sides.
 * startCotMeshBridge wires sockets, eligibility, bridge and reader together; mesh events are
 * refused until setCloud supplies a sender.
 */
#include "cot/cot_mesh_bridge.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/threads.h"
#include "crypto/producer_identity.h"

namespace velorand {

namespace verdict = cotverdict;

namespace {

int64_t unixMs(Time t) { return t.unixSec() * 1000 + t.nanos() / 1'000'000; }

std::string systemErrorText(int err) { return std::strerror(err); }

}  // namespace

// Answers from a cached probe result. With a period of 10 s, a probe at 0 s serves calls until
// just before 10 s, and the call at 10 s probes again. The probe runs under the lock, so
// concurrent callers wait for one result; without a probe the answer is false.
bool EgressEligibility::operator()() {
  std::lock_guard l(mu_);
  const MonoTime now = clock_.monotonic();
  if (!last_ || now - *last_ >= period_) {
    answer_ = probe_ ? probe_() : false;
    last_ = now;
  }
  return answer_;
}

CotMeshBridge::CotMeshBridge(Deps deps)
    : seen_(deps.seenCap),
      clock_(*deps.env->clock),
      eligible_(std::move(deps.eligible)),
      toMesh_(std::move(deps.toMesh)),
      verify_(std::move(deps.verify)) {}

// onMesh calls the sender under the same lock, so once this returns the previous sender is no
// longer in use.
void CotMeshBridge::setCloud(CotSender toCloud) {
  std::lock_guard l(mu_);
  toCloud_ = std::move(toCloud);
}

// The checks common to both directions; an empty verdict means the event may pass. The caller
// holds mu_, which guards seen_. The seen check comes last because it also records the key: an
// event refused for another reason takes no place in the memory.
CotMeshBridge::Admission CotMeshBridge::admit(const std::string& text) {
  Admission a;
  if (text.size() > kCotMaxEventBytes) {
    a.verdict = verdict::kTooLarge;
    return a;
  }
  a.header = parseCotHeaderGo(text);
  const CotHeader& h = a.header;
  if (!h.ok) {
    a.verdict = verdict::kNotCot;
    return a;
  }
  if (h.type.starts_with("t-x-c-t") || h.type.starts_with("t-x-takp")) {
    a.verdict = verdict::kControl;
    return a;
  }
  if (h.uid.starts_with("velorand.") || hasOwnMarker(text)) {
    a.verdict = verdict::kOwnMarker;
    return a;
  }
  // Only a stale time that parses and lies in the past refuses the event; a missing or unreadable
  // one lets it through.
  if (auto stale = Time::parseRFC3339(h.stale); stale && *stale < clock_.now()) {
    a.verdict = verdict::kStale;
    return a;
  }
  // The digest, not the key: a uid may fill a datagram, and thousands of keys are kept.
  if (!seen_.addNew(sha256Hex(cotEventKey(h.uid, h.type, h.time, h.stale)))) a.verdict = verdict::kSeen;
  return a;
}

std::string_view CotMeshBridge::onMesh(std::string_view datagram) {
  auto text = cotFromMeshPacket(datagram);
  if (!text) return verdict::kNotCot;
  std::lock_guard l(mu_);
  // Asked before admit, so an event heard while this node is not the egress is not remembered and
  // can still go up later.
  if (!eligible_()) return verdict::kNotEgress;
  if (!toCloud_) return verdict::kNoBackbone;
  if (auto a = admit(*text); !a.verdict.empty()) return a.verdict;
  // The key is already recorded here, so a repeat of the event after a failed send is answered
  // kSeen.
  if (!toCloud_(*text)) return verdict::kSendFailed;
  return verdict::kUp;
}

std::string_view CotMeshBridge::onCloud(const std::string& cot, const boost::json::object* prov) {
  std::lock_guard l(mu_);
  if (!eligible_()) return verdict::kNotEgress;
  if (cot.size() > kCotMaxEventBytes) return verdict::kTooLarge;
  // Runs before admit, so an event whose provenance fails is not remembered and cannot shut out a
  // properly signed copy. Without a verifier each cloud event is refused.
  if (!verify_ || !verify_(prov, cotDigestGo(cot), unixMs(clock_.now()))) return verdict::kProvenance;
  // The memory is shared with onMesh: an event this node sent up is dropped as seen when the cloud
  // relays it back.
  if (auto a = admit(cot); !a.verdict.empty()) return a.verdict;
  if (!toMesh_ || !toMesh_(cot)) return verdict::kSendFailed;
  return verdict::kDown;
}

bool verifyCotProv(const boost::json::object* prov, const std::string& digest, int64_t nowMs) {
  if (!prov) return false;
  const std::string pub = exactString(*prov, "pub"), sig = exactString(*prov, "sig"),
                    origin = exactString(*prov, "origin");
  // Out-of-range values saturate; they fail the time window either way.
  const int64_t issued = truncatedInt64(prov->if_contains("issuedAtMs"));
  if (pub.empty() || sig.empty() || origin.empty()) return false;
  // The digest list must have the same form as the one buildCotRelayPayload signs: a single entry,
  // the digest of the exact text.
  return verifyAdvertisementStrong(pub, sig, origin, issued, nowMs, kCotProvMaxSkewMs, {digest});
}

CotRelayPayload buildCotRelayPayload(const std::string& cot, const ProducerIdentity* id, int64_t nowMs) {
  CotRelayPayload p;
  p.cot = cot;
  // Without an identity the payload goes out unsigned, and verifyCotProv refuses a missing prov.
  if (id) p.prov = buildProv(*id, nowMs, {cotDigestGo(cot)});
  return p;
}

std::string toJSON(const CotRelayPayload& p) {
  JSONWriter w;
  w.beginObject().field("cot", p.cot);
  if (p.prov) writeJSON(w.key("prov"), *p.prov);
  w.field("type", p.type).endObject();
  return w.take();
}

// Empty when the system knows no interface of that name; the sockets then leave the choice of
// interface to the kernel.
std::optional<MeshInterface> meshInterface(const std::string& given) {
  const std::string name = given.empty() ? "br-ahwlan" : given;
  unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return std::nullopt;
  return MeshInterface{name, idx};
}

namespace {

// Reads the group through an ordinary UDP socket until either stop signal fires.
void udpReaderLoop(std::stop_token own, std::stop_token outer, Fd sock, Fd wake, PacketHandler handler) {
  auto poke = [fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  };
  // A stop callback runs at once if stop was already requested, so an early stop is not lost. Both
  // callbacks are destroyed before the wake descriptor they write to.
  std::stop_callback onOuter(outer, poke);
  std::stop_callback onOwn(own, poke);
  // Larger than the biggest IPv4 UDP payload (65,507 bytes), so no datagram is cut.
  std::string buf(65536, '\0');
  while (!own.stop_requested() && !outer.stop_requested()) {
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // A wake-up without socket data goes back to the loop condition, which sees the stop.
    if (::poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN)) continue;
    // Linux may report a datagram as readable and then drop it for a bad checksum; a blocking read
    // would then hang where the wake descriptor cannot reach it.
    ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    handler(buf.substr(0, static_cast<size_t>(n)));
  }
}

Result<Fd> listenGroup(const std::optional<MeshInterface>& iface, in_addr group, uint16_t port) {
  std::string where = fmt::format("listen udp4 0.0.0.0:{}", port);
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fail(where + ": socket: " + systemErrorText(errno));
  // Lets the port be shared with other programs that set the option too; if one holds it without,
  // bind fails and the caller turns to packet capture.
  int one = 1;
  (void)::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(where + ": bind: " + systemErrorText(errno));
  ip_mreqn mreq{};
  mreq.imr_multiaddr = group;
  mreq.imr_ifindex = iface ? static_cast<int>(iface->index) : 0;
  if (::setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
    return fail(where + ": setsockopt: " + systemErrorText(errno));
  return s;
}

}  // namespace

// The reader's handler holds a plain pointer to bridge_, so the thread must have ended before the
// members are destroyed.
RunningCotMeshBridge::~RunningCotMeshBridge() {
  if (reader_.joinable()) {
    reader_.requestStop();
    reader_.join();
  }
}

Result<std::unique_ptr<RunningCotMeshBridge>> startCotMeshBridge(std::stop_token stop, std::function<bool()> probe,
                                                                 CotMeshBridgeOptions opts) {
  std::optional<MeshInterface> iface = opts.iface ? *opts.iface : meshInterface(opts.interfaceName);
  in_addr group{};
  if (::inet_pton(AF_INET, opts.group.c_str(), &group) != 1) return fail("bad group address " + opts.group);

  auto run = std::unique_ptr<RunningCotMeshBridge>(new RunningCotMeshBridge());
  // Shared by the sender and the stop callback, so the mutex and descriptor last as long as either
  // needs them.
  run->send_ = std::make_shared<RunningCotMeshBridge::SendSocket>();
  run->send_->fd = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!run->send_->fd.valid()) return fail("dial udp4: socket: " + systemErrorText(errno));
  int sfd = run->send_->fd.get();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::bind(sfd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail("listen udp4 0.0.0.0:0: bind: " + systemErrorText(errno));
  if (iface) {
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(iface->index);
    (void)::setsockopt(sfd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  }
  // A TTL of 1 keeps datagrams on the local link. With loop off, what this socket sends is not
  // delivered back to listeners on this host, the bridge's own included.
  unsigned char ttl = 1, loop = 0;
  (void)::setsockopt(sfd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  (void)::setsockopt(sfd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_addr = group;
  dest.sin_port = htons(opts.port);
  std::string destText = fmt::format("{}:{}", opts.group, opts.port);
  CotSender toMesh = [send = run->send_, dest, destText](const std::string& cot) -> Result<> {
    // Held across the check and the send, so the stop callback cannot close the descriptor in
    // between.
    std::lock_guard l(send->mu);
    if (!send->fd.valid()) return fail("write udp " + destText + ": use of closed network connection");
    ssize_t n = ::sendto(send->fd.get(), cot.data(), cot.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
                         sizeof dest);
    if (n < 0) return fail("write udp " + destText + ": " + systemErrorText(errno));
    return {};
  };

  run->eligibility_ = std::make_unique<EgressEligibility>(std::move(probe), *opts.env->clock, opts.eligibilityPeriod);
  run->bridge_ = std::make_unique<CotMeshBridge>(CotMeshBridge::Deps{
      .env = opts.env,
      .eligible = [e = run->eligibility_.get()] { return (*e)(); },
      .toMesh = std::move(toMesh),
      .verify = verifyCotProv,
  });

  PacketHandler handler = [b = run->bridge_.get()](std::string datagram) {
    if (b->onMesh(datagram) == cotverdict::kUp) logf("[CotBridge] mesh -> backbone {}", cotSummary(datagram));
  };

  // A failure here is not final: its error is kept for the mode text, or for the joint error if
  // capture fails as well.
  auto listener = listenGroup(iface, group, opts.port);
  if (listener) {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return fail("eventfd: " + systemErrorText(errno));
    auto reader = Thread::start("cot-mesh", [stop, sock = std::move(*listener), wake = std::move(wake),
                                             handler = std::move(handler)](std::stop_token own) mutable {
      udpReaderLoop(own, stop, std::move(sock), std::move(wake), std::move(handler));
    });
    if (!reader) return fail(reader.error());
    run->reader_ = std::move(*reader);
    run->mode_ = "udp";
  } else {
    std::optional<std::string> ifName;
    if (iface) ifName = iface->name;
    auto cap = captureMeshMulticast(stop, ifName, opts.group, opts.port, std::move(handler),
                                    MeshCaptureOptions{.env = opts.env, .reassembly = opts.reassembly});
    if (!cap)
      return fail(fmt::format("cannot hear {}:{}: {}; capture: {}", opts.group, opts.port, listener.error().text,
                              cap.error().text));
    run->reader_ = std::move(*cap);
    run->mode_ = fmt::format("packet capture (udp {} is taken: {})", opts.port, listener.error().text);
  }

  // After a stop the bridge object may live on, but sends to the mesh fail with the
  // closed-connection error. If stop was already requested, the socket is closed right here.
  run->onStop_.emplace(stop, std::function<void()>([send = run->send_] {
                         std::lock_guard l(send->mu);
                         send->fd.reset();
                       }));

  logf("[CotBridge] hearing ATAK CoT on {}:{} via {} on {}; bridges only while this node provides cloud egress",
       opts.group, opts.port, run->mode_, iface ? iface->name : std::string("default"));
  return run;
}

}  // namespace velorand
