// The machine's network interfaces as the agent needs them: name, flags, and each address with
// its netmask and, for IPv4, the directed broadcast address. Used to send discovery broadcasts,
// to recognise the node's own addresses and to tell browsers and peers where the node is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velorand {

struct IfAddress {
  bool v6 = false;
  std::string ip;         // text form ("192.168.1.20", "fe80::1")
  std::string netmask;    // text form, empty when the system gave none
  std::string broadcast;  // IPv4 only: ip | ~netmask; empty otherwise
  uint32_t ipv4 = 0;      // IPv4 only, host byte order
  uint32_t mask4 = 0;     // IPv4 only, host byte order
};

struct NetInterface {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;  // IFF_* bits
  std::vector<IfAddress> addrs;  // in the system's order

  bool up() const;
  bool loopback() const;
  bool broadcastCapable() const;
};

// Every interface with its addresses, ordered by interface index (the system's order).
Result<std::vector<NetInterface>> listInterfaces();
// listInterfaces as a seam: tests hand in the interfaces of the machine they pretend to be.
using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

// The directed broadcast address of an IPv4 address and netmask (host byte order in and out).
inline uint32_t directedBroadcast(uint32_t ip, uint32_t mask) { return ip | ~mask; }
std::string ipv4Text(uint32_t hostOrder);

}  // namespace velorand
