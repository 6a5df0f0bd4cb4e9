/*
 * Finds peers on the local network over multicast DNS and answers the same kind of question from
 * others. The upper half turns packets into records and back, with bounds checks on received data
 * and no socket use. The class below owns one UDP socket, an eventfd for waking up, and one thread
 * started by start(). That thread alternates between sending a PTR query on every joined interface
 * and draining the socket. Each packet goes through handlePacket(), which either multicasts a
 * response or passes a discovered peer to the caller's callback. Both callbacks run on that
 * thread, so a slow one delays packet handling and queries.
 */
#include "p2p/mdns_discovery.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/netif.h"
#include "base/threads.h"
#include "p2p/tcp_transport.h"

namespace velorand::p2p {
namespace {

constexpr size_t kMaxName = 255;
// The backwards-only rule in readName() does not end loops by itself, because labels read after a
// jump can lead forward to the same pointer again. This limit does.
constexpr int kMaxPointerHops = 16;
constexpr size_t kMaxFoundAddrs = 16;
constexpr uint32_t kAnswerTTL = 120;

// DNS names compare without regard to case. The casts matter because std::tolower is undefined for
// negative char values, which bytes above 0x7F can be.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads the name at *off; *off ends just past the name's bytes at that place (not where a
// pointer led).
Result<std::string> readName(std::span<const uint8_t> p, size_t* off) {
  std::string name;
  size_t pos = *off;
  size_t wireLen = 0;  // bytes the name takes on the wire, labels and length bytes alike
  bool jumped = false;
  int hops = 0;
  for (;;) {
    if (pos >= p.size()) return fail("dns: name runs past the packet");
    uint8_t len = p[pos];
    if (len == 0) {
      // After a jump the caller's offset was already set just past the two pointer bytes, so
      // reaching the terminator elsewhere must not move it.
      if (!jumped) *off = pos + 1;
      break;
    }
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= p.size()) return fail("dns: truncated name pointer");
      // The low 14 bits are an offset from the start of the packet, so p must always begin at the
      // DNS header. For example, the bytes C0 0C lead to offset 12, the first byte after the
      // header.
      size_t target = static_cast<size_t>(len & 0x3F) << 8 | p[pos + 1];
      if (target >= pos) return fail("dns: name pointer does not point backwards");
      if (++hops > kMaxPointerHops) return fail("dns: too many name pointers");
      if (!jumped) *off = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if ((len & 0xC0) != 0) return fail("dns: bad label type");
    if (pos + 1 + len > p.size()) return fail("dns: label runs past the packet");
    wireLen += 1 + len;
    // The extra 1 is the terminating zero byte, which is not yet counted in wireLen. Checking
    // before the append also bounds the string when pointers make labels repeat.
    if (wireLen + 1 > kMaxName) return fail("dns: name longer than 255 bytes");
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(p.data() + pos + 1), len);
    pos += 1 + len;
  }
  return name;
}

// Appends name uncompressed, as length-prefixed labels and a closing zero. One trailing dot is
// accepted, and an empty name becomes the single zero byte. On a bad label some bytes may already
// be in out, so callers drop the buffer after a failure.
Result<void> writeName(Bytes& out, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // The wire form is two bytes longer than the text: each dot becomes a length byte, and the first
  // length byte and the final zero are added. "a.local" has 7 characters and takes 9 bytes.
  if (name.size() + 2 > kMaxName) return fail(fmt::format("dns: name {} is too long", name));
  size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return fail(fmt::format("dns: bad label in name {}", name));
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
    // Without this exit, start would be one past the end of the name after the last label.
    if (dot == name.size()) break;
  }
  out.push_back(0);
  return {};
}

// Decodes one record and leaves *off at the next one, using the declared data length and not what
// the decoding consumed. Types without a branch here are returned with just name, type and ttl, so
// unfamiliar records do not fail the packet.
Result<MDNSRecord> readRecord(std::span<const uint8_t> p, size_t* off) {
  MDNSRecord r;
  auto name = readName(p, off);
  if (!name) return fail(name.error());
  r.name = std::move(*name);
  // The fixed part after the name is 10 bytes: type at 0, class at 2, TTL at 4 and data length at
  // 8.
  if (*off + 10 > p.size()) return fail("dns: truncated record header");
  r.type = be16(p, *off);
  r.ttl = be32(p, *off + 4);
  size_t rdlen = be16(p, *off + 8);
  size_t rdata = *off + 10;
  if (rdata + rdlen > p.size()) return fail("dns: record data runs past the packet");
  *off = rdata + rdlen;
  if (r.type == kDNSTypePtr) {
    size_t at = rdata;
    // The span is cut at the end of this record but still starts at the packet's first byte.
    // Labels therefore cannot spill into the next record, while compression pointers keep their
    // meaning.
    auto target = readName(p.first(rdata + rdlen), &at);
    if (!target) return fail(target.error());
    r.ptr = std::move(*target);
  } else if (r.type == kDNSTypeTxt) {
    size_t at = rdata, end = rdata + rdlen;
    // TXT data is a run of strings, each behind its own length byte. Data of 03 'a' 'b' 'c' 00
    // yields "abc" and then an empty string.
    while (at < end) {
      size_t len = p[at];
      if (at + 1 + len > end) return fail("dns: TXT string runs past its record");
      r.txt.emplace_back(reinterpret_cast<const char*>(p.data() + at + 1), len);
      at += 1 + len;
    }
  } else if (r.type == kDNSTypeSrv) {
    // Priority, weight and port take 6 bytes, and even the shortest target name adds one more.
    if (rdlen < 7) return fail("dns: SRV record too short");
    r.port = be16(p, rdata + 4);
    size_t at = rdata + 6;
    auto target = readName(p.first(rdata + rdlen), &at);
    if (!target) return fail(target.error());
    r.target = std::move(*target);
  } else if (r.type == kDNSTypeA && rdlen == 4) {
    r.ipv4 = fmt::format("{}.{}.{}.{}", p[rdata], p[rdata + 1], p[rdata + 2], p[rdata + 3]);
  }
  return r;
}

uint32_t loopbackNet() { return htonl(0x7F000000); }
bool isLoopback(uint32_t netOrder) { return (netOrder & htonl(0xFF000000)) == loopbackNet(); }

}  // namespace

// Parses a whole packet or fails: one malformed question or record rejects everything. The header
// counts are not trusted for allocation; the loops stop at the first read that runs out of bytes.
Result<MDNSMessage> parseMDNSMessage(std::span<const uint8_t> p) {
  if (p.size() < 12) return fail("dns: packet shorter than its header");
  MDNSMessage m;
  m.id = be16(p, 0);
  m.flags = be16(p, 2);
  size_t qd = be16(p, 4), an = be16(p, 6), ns = be16(p, 8), ar = be16(p, 10);
  size_t off = 12;
  for (size_t i = 0; i < qd; ++i) {
    auto name = readName(p, &off);
    if (!name) return fail(name.error());
    if (off + 4 > p.size()) return fail("dns: truncated question");
    m.questions.push_back({std::move(*name), be16(p, off)});
    off += 4;
  }
  // The three record sections are contiguous, so authority records must be decoded to find where
  // the additionals begin, and are then dropped. With an=1, ns=1 and ar=2, index 0 is an answer, 1
  // is dropped, and 2 and 3 are additionals.
  for (size_t i = 0; i < an + ns + ar; ++i) {
    auto r = readRecord(p, &off);
    if (!r) return fail(r.error());
    if (i < an)
      m.answers.push_back(std::move(*r));
    else if (i >= an + ns)
      m.additionals.push_back(std::move(*r));
  }
  return m;
}

Result<Bytes> encodeMDNSQuery(std::string_view name) {
  Bytes out{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (auto r = writeName(out, name); !r) return fail(r.error());
  put16(out, kDNSTypePtr);
  put16(out, 1);  // IN, multicast answer wanted
  return out;
}

Result<Bytes> encodeMDNSResponse(std::string_view queryName, std::string_view peerName,
                                 const std::vector<std::string>& dnsaddrs, size_t maxBytes) {
  // The flags 0x8400 mark an authoritative response. The answer count in bytes 6 and 7 and the
  // additional count in bytes 10 and 11 are filled in once it is known what fitted.
  Bytes out{0, 0, 0x84, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  std::string instance = fmt::format("{}.{}", peerName, queryName);
  if (auto r = writeName(out, queryName); !r) return fail(r.error());
  put16(out, kDNSTypePtr);
  put16(out, 1);
  put32(out, kAnswerTTL);
  // The target is built in its own buffer because its length has to be written before it.
  Bytes target;
  if (auto r = writeName(target, instance); !r) return fail(r.error());
  put16(out, static_cast<uint16_t>(target.size()));
  out.insert(out.end(), target.begin(), target.end());
  uint16_t count = 1;
  for (const auto& a : dnsaddrs) {
    // A TXT string has a one-byte length, so a longer entry cannot be encoded and is passed over.
    // The limit includes the "dnsaddr=" prefix.
    if (a.size() > 255) continue;
    Bytes rec;
    (void)writeName(rec, instance);  // checked above
    put16(rec, kDNSTypeTxt);
    put16(rec, 1);
    put32(rec, kAnswerTTL);
    put16(rec, static_cast<uint16_t>(a.size() + 1));
    rec.push_back(static_cast<uint8_t>(a.size()));
    rec.insert(rec.end(), a.begin(), a.end());
    // Stops at the first record that does not fit, so addresses early in the list take precedence.
    // The PTR record is written without this check.
    if (out.size() + rec.size() > maxBytes) break;
    out.insert(out.end(), rec.begin(), rec.end());
    ++count;
  }
  out[6] = static_cast<uint8_t>(count >> 8);
  out[7] = static_cast<uint8_t>(count);

  std::vector<TCPMultiaddr> tcp;
  for (const auto& a : dnsaddrs) {
    constexpr std::string_view kPrefix = "dnsaddr=";
    if (!std::string_view(a).starts_with(kPrefix)) continue;
    auto ma = parseTCPMultiaddr(std::string_view(a).substr(kPrefix.size()));
    // An A record holds no port, so a second address with the same IP would just repeat the
    // record.
    if (ma && std::none_of(tcp.begin(), tcp.end(), [&](const TCPMultiaddr& t) { return t.ip == ma->ip; }))
      tcp.push_back(std::move(*ma));
  }
  if (tcp.empty()) return out;
  // The SRV target and the owner name of the A records must be the same host name, since that is
  // what links the port to the IPs.
  const std::string host = fmt::format("{}.local", peerName);
  uint16_t extra = 0;
  auto add = [&](const Bytes& rec) {
    if (out.size() + rec.size() > maxBytes) return false;
    out.insert(out.end(), rec.begin(), rec.end());
    ++extra;
    return true;
  };
  Bytes srv;
  (void)writeName(srv, instance);
  put16(srv, kDNSTypeSrv);
  put16(srv, 1);
  put32(srv, kAnswerTTL);
  Bytes srvData{0, 0, 0, 0};  // priority, weight
  put16(srvData, tcp.front().port);
  if (auto r = writeName(srvData, host); !r) return out;
  put16(srv, static_cast<uint16_t>(srvData.size()));
  srv.insert(srv.end(), srvData.begin(), srvData.end());
  // A records are added only if the SRV record that refers to them fitted.
  if (add(srv)) {
    for (const auto& t : tcp) {
      in_addr ip{};
      // Entries whose ip is not dotted IPv4 text have no A form and are skipped.
      if (::inet_pton(AF_INET, t.ip.c_str(), &ip) != 1) continue;
      Bytes a;
      (void)writeName(a, host);
      put16(a, kDNSTypeA);
      put16(a, 1);
      put32(a, kAnswerTTL);
      put16(a, 4);
      const auto* b = reinterpret_cast<const uint8_t*>(&ip.s_addr);
      a.insert(a.end(), b, b + 4);
      if (!add(a)) break;
    }
  }
  out[10] = static_cast<uint8_t>(extra >> 8);
  out[11] = static_cast<uint8_t>(extra);
  return out;
}

std::optional<MDNSFoundPeer> mdnsPeerFromResponse(const MDNSMessage& m, std::string_view queryName,
                                                  std::string_view ownPeerName) {
  const MDNSRecord* ptr = nullptr;
  for (const auto& r : m.answers)
    if (r.type == kDNSTypePtr) ptr = &r;
  // If several PTR answers are present, the last one decides.
  if (!ptr || !equalsIgnoreCase(ptr->name, queryName)) return std::nullopt;
  // Our own instance name is peerName followed by the query name, so a prefix match recognises our
  // looped-back reply. The empty check is needed because every string starts with an empty one.
  if (!ownPeerName.empty() && std::string_view(ptr->ptr).starts_with(ownPeerName)) return std::nullopt;
  constexpr std::string_view kPrefix = "dnsaddr=";
  std::vector<std::string> addrs;
  for (const auto* section : {&m.answers, &m.additionals})
    for (const auto& r : *section)
      if (r.type == kDNSTypeTxt)
        for (const auto& s : r.txt)
          if (s.starts_with(kPrefix) && addrs.size() < kMaxFoundAddrs) addrs.push_back(s.substr(kPrefix.size()));
  if (addrs.empty()) return std::nullopt;
  // The last "/p2p/" is used because a relayed address names the relay first:
  // "/p2p/R/p2p-circuit/p2p/X" has to give X. The 5 added below is the length of that marker.
  auto at = addrs.front().rfind("/p2p/");
  if (at == std::string::npos) return std::nullopt;
  auto id = PeerID::fromText(std::string_view(addrs.front()).substr(at + 5));
  if (!id) return std::nullopt;
  return MDNSFoundPeer{std::move(*id), std::move(addrs)};
}

std::string randomMDNSPeerName() {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // 63 characters is the longest single label writeName() accepts, and the alphabet has no dot
  // that could split it.
  std::array<uint8_t, 63> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) raw.fill(0);
  std::string out;
  for (uint8_t b : raw) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

// ---- the querier and responder ---------------------------------------------------------------

MDNSPeerDiscovery::MDNSPeerDiscovery(MDNSDiscoveryOptions opts, PeerID self, AddrsFn addrs, FoundFn found, Fd sock,
                                     Fd wake)
    : opts_(std::move(opts)),
      self_(std::move(self)),
      addrs_(std::move(addrs)),
      found_(std::move(found)),
      sock_(std::move(sock)),
      wake_(std::move(wake)) {
  // A tag of "_p2p._udp" becomes "_p2p._udp.local"; a tag already ending in ".local" is kept as it
  // is.
  queryName_ = opts_.serviceTag;
  if (!queryName_.ends_with(".local")) queryName_ += ".local";
  peerName_ = randomMDNSPeerName();
}

Result<std::unique_ptr<MDNSPeerDiscovery>> MDNSPeerDiscovery::start(std::stop_token stop, MDNSDiscoveryOptions opts,
                                                                    PeerID self, AddrsFn addrs, FoundFn found) {
  in_addr group{};
  if (::inet_pton(AF_INET, opts.group.c_str(), &group) != 1) return fail(fmt::format("mdns: bad group {}", opts.group));
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return fail(fmt::format("mdns: socket: {}", std::strerror(errno)));
  // The reuse options have to be set before bind(). They let this socket share the port with other
  // listeners on the host that set them too.
  int one = 1, ttl = 255;
  // Loopback of multicast lets other processes on this host hear us. It also returns our own
  // packets, which handlePacket() has to recognise and drop.
  unsigned char loop = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(opts.port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return fail(fmt::format("mdns: bind udp :{}: {}", opts.port, std::strerror(errno)));
  ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail(fmt::format("mdns: eventfd: {}", std::strerror(errno)));
  auto d = std::unique_ptr<MDNSPeerDiscovery>(
      new MDNSPeerDiscovery(std::move(opts), std::move(self), std::move(addrs), std::move(found), std::move(sock),
                            std::move(wake)));
  // Must be set before joinInterfaces(), which reads it. That first call happens before the thread
  // exists, so the interface sets need no lock; later calls come from the thread.
  d->group_ = group.s_addr;
  if (auto r = d->joinInterfaces(); !r) return fail(r.error());
  // Forwards the caller's stop request to our own source, so either the caller or the destructor
  // can end the thread. If stop was already requested the callback runs right here and run()
  // leaves before its first query.
  d->parentStop_.emplace(stop, [src = d->stopSrc_]() mutable { src.request_stop(); });
  // The thread holds a raw pointer, which stays valid because the destructor joins before any
  // member is destroyed.
  auto t = Thread::start("p2p-mdns", [self = d.get(), tok = d->stopSrc_.get_token()](std::stop_token) { self->run(tok); });
  if (!t) return fail(t.error());
  d->thread_ = std::move(*t);
  return d;
}

// Must not run inside either callback, since those execute on the thread being joined.
MDNSPeerDiscovery::~MDNSPeerDiscovery() {
  parentStop_.reset();
  stopSrc_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// Joins the group on usable interfaces not joined before and rebuilds the list to send on. If none
// is usable it fails and leaves the previous send list in place, which is why run() can ignore the
// result.
Result<void> MDNSPeerDiscovery::joinInterfaces() {
  auto ifs = opts_.env->interfaces();
  if (!ifs) return fail(ifs.error().wrap("mdns: list interfaces"));
  std::vector<unsigned> multicast, loop;
  for (const auto& i : *ifs) {
    if (!i.up()) continue;
    if (std::none_of(i.addrs.begin(), i.addrs.end(), [](const IfAddress& a) { return !a.v6; })) continue;
    if (i.loopback())
      loop.push_back(i.index);
    else if (i.flags & IFF_MULTICAST)
      multicast.push_back(i.index);
  }
  // The loopback interface only when there is nothing else: every packet we send is looped
  // back to local listeners anyway.
  const auto& use = multicast.empty() ? loop : multicast;
  std::vector<unsigned> ok;
  Error last("mdns: no IPv4 interface to join the group on");
  for (unsigned idx : use) {
    if (joined_.count(idx)) {
      ok.push_back(idx);
      continue;
    }
    ip_mreqn mreq{};
    mreq.imr_multiaddr.s_addr = group_;
    mreq.imr_ifindex = static_cast<int>(idx);
    // EADDRINUSE means this socket is already a member on that interface, which is as good as a
    // fresh join.
    if (::setsockopt(sock_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 || errno == EADDRINUSE) {
      joined_.insert(idx);
      ok.push_back(idx);
    } else {
      last = Error(fmt::format("mdns: join {} on interface {}: {}", opts_.group, idx, std::strerror(errno)));
    }
  }
  if (ok.empty()) return fail(last);
  sendIfs_ = std::move(ok);
  return {};
}

void MDNSPeerDiscovery::sendToGroup(std::span<const uint8_t> packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(opts_.port);
  to.sin_addr.s_addr = group_;
  // A multicast datagram leaves through one interface, so the outgoing interface is switched and
  // the packet sent again for each.
  for (unsigned idx : sendIfs_) {
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(idx);
    if (::setsockopt(sock_.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) continue;
    // A full send buffer or a vanished interface loses one packet; the next interval retries.
    (void)::sendto(sock_.get(), packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
  }
}

void MDNSPeerDiscovery::handlePacket(std::span<const uint8_t> packet, uint32_t sourceIP) {
  auto m = parseMDNSMessage(packet);
  if (!m) return;
  if (!m->isResponse()) {
    bool asked = std::any_of(m->questions.begin(), m->questions.end(), [&](const MDNSQuestion& q) {
      return equalsIgnoreCase(q.name, queryName_) && (q.type == kDNSTypePtr || q.type == kDNSTypeAny);
    });
    if (!asked) return;
    auto now = opts_.env->clock->monotonic();
    // The gap is shared by all askers, because one multicast answer reaches them all. With a gap
    // of one second, queries at 10.0 s and 10.4 s get a single response. Checking here also avoids
    // calling addrs_() for suppressed queries.
    if (now - lastResponse_ < opts_.minResponseGap) return;
    std::vector<std::string> dnsaddrs;
    for (const auto& a : addrs_()) dnsaddrs.push_back("dnsaddr=" + a);
    if (dnsaddrs.empty()) return;
    auto rsp = encodeMDNSResponse(queryName_, peerName_, dnsaddrs);
    if (!rsp) return;
    // Set only once there is a response to send, so having no addresses yet does not use up the
    // gap.
    lastResponse_ = now;
    sendToGroup(*rsp);
    return;
  }
  auto peer = mdnsPeerFromResponse(*m, queryName_, peerName_);
  if (!peer || peer->id == self_) return;
  // A loopback address names the sender's machine only when the answer came over loopback.
  if (!isLoopback(sourceIP))
    std::erase_if(peer->addrs, [](const std::string& a) { return a.starts_with("/ip4/127."); });
  if (peer->addrs.empty()) return;
  // Nothing here remembers earlier reports, so the callback must accept the same peer again with
  // each response.
  found_(*peer);
}

void MDNSPeerDiscovery::run(std::stop_token st) {
  // Stopping writes to the eventfd so that a blocked poll() returns at once. The counter is never
  // read back, so the wake-up is not lost if it comes just before poll().
  std::stop_callback wakeOnStop(st, [this] {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  });
  auto query = encodeMDNSQuery(queryName_);
  // Starting at the current time makes the first query go out on the first pass.
  auto nextQuery = opts_.env->clock->monotonic();
  std::vector<uint8_t> buf(9000);  // the largest mDNS packet
  while (!st.stop_requested()) {
    auto now = opts_.env->clock->monotonic();
    if (now >= nextQuery) {
      (void)joinInterfaces();  // picks up interfaces that came up since
      if (query) sendToGroup(*query);
      nextQuery = now + opts_.interval;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextQuery - now).count();
    pollfd pfd[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // The cap keeps the value within int for long intervals. A wait of ten minutes is simply done
    // as ten polls, since the query time is checked again on each pass.
    int n = ::poll(pfd, 2, static_cast<int>(std::clamp<long long>(wait, 0, 60000)));
    // Timeouts, interrupted polls and wake-ups all return to the loop condition, which checks for
    // stop before anything else.
    if (n <= 0 || (pfd[1].revents & POLLIN)) continue;
    // Drain what is queued, a bounded number at a time so that queries still go out.
    for (int i = 0; i < 64 && !st.stop_requested(); ++i) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t got = ::recvfrom(sock_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // The socket is non-blocking, so an empty queue shows up as an error and ends the drain.
      if (got < 0) break;
      handlePacket(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)), from.sin_addr.s_addr);
    }
  }
}

}  // namespace velorand::p2p
