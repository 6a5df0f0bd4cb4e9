/*
 * Exchanges stream records with other nodes over UDP. run binds one socket, notes the node's own
 * addresses and starts a receiving thread, then calls announce at each interval. announce puts the
 * local ready paths and a beacon for the node into the registry and sends each of the node's own
 * streams as a JSON datagram to every target. In the other direction receiveLoop passes datagrams
 * to handleDatagram, which offers the peers' records to the registry. At the end run wakes the
 * receiver and joins it before the descriptors close.
 */
#include "mesh/discovery_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/fd.h"
#include "base/threads.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/strings.h"

namespace velorand {

namespace {

// A file that cannot be read and a blank one both give an empty string, so callers have one case
// to test.
std::string readTrimmed(const Files& files, const std::filesystem::path& p) {
  auto content = files.read(p, 4096);
  return content ? std::string(trimSpace(*content)) : std::string();
}

}  // namespace

std::string nodeMACFrom(const std::filesystem::path& root, const Files& files) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(root / "bat0", ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified; sorting makes the choice the same each time when several
  // interfaces qualify.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (!n.starts_with("lower_")) continue;
    // "lower_" is six characters, so lower_wlan1 leads to wlan1/address under root. An interface
    // without a readable address is passed over for the next one.
    std::string mac = readTrimmed(files, root / n.substr(6) / "address");
    if (!mac.empty()) return mac;
  }
  // Also reached when bat0 does not exist: opening it then sets the error code, and the list of
  // names stays empty.
  return readTrimmed(files, root / "wlan0" / "address");
}

// Entries that are not a port from 1 to 65535 are left out without failing the rest:
// "7001,x,0,70000" gives just 7001.
std::vector<int> parseSimPeers(std::string_view simPeers) {
  std::vector<int> out;
  if (simPeers.empty()) return out;
  for (const auto& part : split(simPeers, ',')) {
    auto n = parseDecimalInt(part);
    if (n && *n > 0 && *n <= 65535) out.push_back(static_cast<int>(*n));
  }
  return out;
}

std::vector<std::string> broadcastTargets(const std::vector<NetInterface>& ifs) {
  std::vector<std::string> out;
  for (const auto& n : ifs) {
    if (!n.up() || !n.broadcastCapable()) continue;
    for (const auto& a : n.addrs)
      if (!a.v6) out.push_back(ipv4Text(directedBroadcast(a.ipv4, a.mask4)));
  }
  return out;
}

std::unordered_set<std::string> ownAddresses(const std::vector<NetInterface>& ifs) {
  std::unordered_set<std::string> own;
  for (const auto& n : ifs)
    for (const auto& a : n.addrs) {
      bool loop = a.v6 ? a.ip == "::1" : (a.ipv4 >> 24) == 127;
      if (!loop) own.insert(a.ip);
    }
  return own;
}

DiscoveryEngine::DiscoveryEngine(StreamRegistry& registry, const MediaMTXController& mtx, const MeshWatcher& watcher,
                                 DiscoveryOptions opts)
    : registry_(registry), mtx_(mtx), watcher_(watcher), opts_(std::move(opts)), nodeMAC_(opts_.nodeMAC),
      // A flood keeps hitting the registry's caps; one line about it a minute is enough.
      refusedLog_(*opts_.env->clock) {}

Result<std::vector<NetInterface>> DiscoveryEngine::interfaces() const {
  return opts_.env->interfaces();
}

std::string DiscoveryEngine::nodeMAC() const {
  std::lock_guard l(macMu_);
  return nodeMAC_;
}

void DiscoveryEngine::ensureNodeMAC(const std::filesystem::path& root) {
  // Once found, the address is kept and the files are not read again. The lookup runs without the
  // lock, which is held only to store the result.
  if (!nodeMAC().empty()) return;
  std::string mac = nodeMACFrom(root, opts_.env->files);
  if (mac.empty()) return;  // tried again next cycle
  {
    std::lock_guard l(macMu_);
    nodeMAC_ = mac;
  }
  logf("[DISCOVERY] node MAC {} (batman hard interface)", mac);
}

void DiscoveryEngine::handleDatagram(std::string_view bytes, const std::string& sourceIP) {
  // Our broadcasts also arrive at our own socket; without this check the node would list itself as
  // a peer.
  if (own_.contains(sourceIP)) return;
  auto decoded = streamFromJSON(bytes);
  // A record whose texts are longer than any node sends is no node's: dropped like garbage.
  if (!decoded || !withinWireLimits(*decoded)) return;
  Stream s = std::move(*decoded);
  // The self marker means the sender, and stored unchanged it would make a peer's stream look like
  // one of ours, which announce would send on.
  if (s.sourceNode.empty() || s.sourceNode == kHolderSelf) s.sourceNode = sourceIP;
  // What the sender claims about its address and link is replaced by what we measure.
  s.sourceIP = sourceIP;
  auto hop = watcher_.getBestNextHop(s.sourceMAC.empty() ? s.sourceNode : s.sourceMAC);
  // Without a known route the quality becomes 1, whatever the sender stated.
  s.tq = hop ? hop->tq : 1;
  // Counted by the sender's link as well as its address, where the ARP table knows it: many
  // addresses of one host are then one sender.
  const auto offered = registry_.addOrUpdateRemote(std::move(s), watcher_.macOfIP(sourceIP));
  if (offered == StreamRegistry::Offer::RegistryFull || offered == StreamRegistry::Offer::SenderFull)
    noteRefused(sourceIP, offered);
}

void DiscoveryEngine::noteRefused(const std::string& sender, StreamRegistry::Offer why) {
  const size_t refused = refusedLog_.note();
  // Zero means that no line is due yet; otherwise the value is the number of refusals since the
  // last line, this one included.
  if (refused == 0) return;
  if (why == StreamRegistry::Offer::SenderFull)
    logf("[DISCOVERY] registry full: dropping new streams from {} ({} streams or {} KiB held from this sender; {} "
         "dropped since the last report)",
         sender, StreamRegistry::kMaxRemotePerSender, registry_.maxRemoteBytesPerSender() >> 10, refused);
  else
    logf("[DISCOVERY] registry full: dropping new streams from {} ({} streams or {} KiB held from peers; {} dropped "
         "since the last report)",
         sender, StreamRegistry::kMaxRemote, registry_.maxRemoteBytes() >> 10, refused);
}

void DiscoveryEngine::announce(int fd) {
  if (!opts_.mock) ensureNodeMAC(opts_.sysClassNet);
  const std::string mac = nodeMAC();

  std::vector<std::string> paths;
  // A failed listing counts as no paths, so keep then holds the beacon alone.
  if (auto listed = mtx_.listPaths()) paths = std::move(*listed);
  const GeoPosition pos = opts_.position ? opts_.position() : GeoPosition{};

  std::unordered_set<std::string> keep;
  for (const auto& name : paths) {
    keep.insert(name);
    registry_.addOrUpdate(Stream{.id = name, .sourceNode = std::string(kHolderSelf), .lat = pos.lat, .lon = pos.lon});
  }
  // Sent even when the node has no paths, so peers still hear of it.
  Stream beacon{.id = "node:" + opts_.nodeName, .sourceNode = std::string(kHolderSelf), .sourceMAC = mac,
                .lat = pos.lat, .lon = pos.lon};
  // The id has to be copied into keep before the beacon is moved into the registry on the next
  // line.
  keep.insert(beacon.id);
  registry_.addOrUpdate(std::move(beacon));
  registry_.pruneLocalNotIn(keep, opts_.nodeName);

  std::vector<sockaddr_in> targets;
  auto add = [&](const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Text that is not an IPv4 address adds no target.
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1) targets.push_back(a);
  };
  // Simulated peers share one host, so each has its own port; real ones are all reached on the
  // common UDP port.
  for (int port : parseSimPeers(opts_.simPeers)) add("127.0.0.1", port);
  if (auto ifs = interfaces())
    for (const auto& b : broadcastTargets(*ifs)) add(b, opts_.udpPort);

  registry_.forEach([&](const Stream& s) {
    // Streams learned from peers are not sent on, so a record travels one hop only. Those of a
    // local client go out only once marked as announced.
    const bool ours = s.sourceNode == kHolderSelf || s.sourceNode == opts_.nodeName ||
                      (s.sourceNode == kHolderLocalClient && s.localAnnounced);
    if (!ours) return;
    // The registry keeps the self marker; only the copy on the wire carries the node's name, which
    // means something to a peer.
    Stream copy = s;
    if (copy.sourceNode == kHolderSelf) copy.sourceNode = opts_.nodeName;
    copy.sourceMAC = mac;
    const std::string datagram = streamToJSON(copy);
    for (const auto& t : targets)
      (void)::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&t),
                     sizeof t);
  });
}

void DiscoveryEngine::receiveLoop(std::stop_token st, int fd, int wakeFd) {
  char buf[kMaxDatagram];
  while (!st.stop_requested()) {
    // The poll has no timeout and a stop request does not interrupt it, so the second descriptor
    // is what ends the wait at shutdown.
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if ((p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A longer datagram is cut to the buffer and then fails to decode.
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    // Readiness is no promise: the kernel may drop a datagram after poll reported it. MSG_DONTWAIT
    // then gives an error here, where a blocking call would hang and miss the wake.
    if (n < 0) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    handleDatagram(std::string_view(buf, static_cast<size_t>(n)), ip);
  }
}

void DiscoveryEngine::run(std::stop_token st) {
  if (opts_.nodeName.size() > kMaxStreamHolderNameBytes)
    logf("[DISCOVERY] node name is {} bytes long: peers drop announcements whose holder is longer than {}",
         opts_.nodeName.size(), kMaxStreamHolderNameBytes);
  if (opts_.mock) {
    std::lock_guard l(macMu_);
    nodeMAC_ = std::string(kMockMAC);
  } else {
    ensureNodeMAC(opts_.sysClassNet);
  }

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<uint16_t>(opts_.udpPort));
  // The range is tested before bind is called, because the cast above wraps: 70000 would become
  // port 4464.
  if (opts_.udpPort < 0 || opts_.udpPort > 65535 ||
      ::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return;
  // Without this option the kernel refuses to send to a broadcast address.
  int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

  // Done before the receiver starts, since its first datagram is already checked against this set.
  if (auto ifs = interfaces()) setOwnAddresses(ownAddresses(*ifs));

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return;
  auto receiver = Thread::start("discovery-rx", [this, fd = sock.get(), wfd = wake.get()](std::stop_token rst) {
    receiveLoop(rst, fd, wfd);
  });
  if (!receiver) {
    logf("[DISCOVERY] receiver did not start: {}", receiver.error().text);
    return;
  }
  runPeriodic(st, opts_.announceInterval, [&] { announce(sock.get()); });
  // An eventfd takes exactly eight bytes. The receiver never reads the counter, so the descriptor
  // stays readable and the wake cannot be lost, even if it comes before the next poll.
  uint64_t one = 1;
  (void)::write(wake.get(), &one, sizeof one);
  receiver->requestStop();
  // sock and wake close when this function returns, so the thread that polls them must be gone by
  // then.
  receiver->join();
}

}  // namespace velorand
