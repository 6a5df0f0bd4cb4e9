/*
 * Turns the flat list from getifaddrs, which has one entry per address, into one record per
 * interface with its addresses gathered inside. Entries are matched by name, and IPv4 values are
 * kept both as host-order numbers and as text. The result is sorted by interface index.
 */
#include "base/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace velorand {

bool NetInterface::up() const { return (flags & IFF_UP) != 0; }
bool NetInterface::loopback() const { return (flags & IFF_LOOPBACK) != 0; }
bool NetInterface::broadcastCapable() const { return (flags & IFF_BROADCAST) != 0; }

std::string ipv4Text(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

namespace {

std::string ipv6Text(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

struct IfaddrsFree {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return fail(std::string("route ip+net: ") + std::strerror(errno));
  // Owns the list from here on, so it is freed on each way out.
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

  std::vector<NetInterface> out;
  // Finds the record by name or appends a new one. The reference lasts only until the next append,
  // which may move the vector's storage, so the loop asks again for each entry.
  auto entryFor = [&](const ifaddrs* ifa) -> NetInterface& {
    for (auto& n : out)
      if (n.name == ifa->ifa_name) return n;
    NetInterface n;
    n.name = ifa->ifa_name;
    n.index = ::if_nametoindex(ifa->ifa_name);
    n.flags = ifa->ifa_flags;
    out.push_back(std::move(n));
    return out.back();
  };

  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    NetInterface& n = entryFor(ifa);
    // The interface is already recorded at this point, so one without an address still appears,
    // with an empty address list.
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      IfAddress a;
      a.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
      a.ip = ipv4Text(a.ipv4);
      if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET) {
        a.mask4 = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
        a.netmask = ipv4Text(a.mask4);
      }
      a.broadcast = ipv4Text(directedBroadcast(a.ipv4, a.mask4));
      n.addrs.push_back(std::move(a));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      IfAddress a;
      a.v6 = true;
      a.ip = ipv6Text(reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
      if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET6)
        a.netmask = ipv6Text(reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr);
      n.addrs.push_back(std::move(a));
    }
  }
  // if_nametoindex answers 0 on failure, so such interfaces come first; a stable sort keeps equal
  // indexes in the system's order.
  std::stable_sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

}  // namespace velorand
