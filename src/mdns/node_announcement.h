// The node's DNS-SD announcement: the agent's own service on the HTTPS port and the dashboard's
// web service on the API port, both for the node name as host name, with the node's IPv4
// addresses, on the interfaces chosen for mDNS. Made once at start-up and withdrawn at shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netif.h"

namespace velorand {

// Every non-loopback IPv4 address of every interface, whatever its state, in the system's order.
std::vector<std::string> getLocalIPs(const InterfaceLister& lister = listInterfaces);

// Interfaces that are up and either multicast-capable or one of the node's known mesh and
// access-point interfaces (which some drivers leave without the multicast flag).
std::vector<NetInterface> getMDNSInterfaces(const InterfaceLister& lister = listInterfaces);

// The flag words of an interface joined by "|", e.g. "up|broadcast|multicast|running".
std::string interfaceFlagsText(unsigned flags);

// The port the agent's service is announced on: the configured HTTPS port, else the listener's default.
int announcedHTTPSPort(int httpsPort, bool emu);

// One service instance for an explicitly given host, addresses and interfaces.
struct MDNSProxyService {
  std::string instance;
  std::string type;
  std::string domain;
  int port = 0;
  std::string host;
  std::vector<std::string> ips;
  std::vector<std::string> txt;
  std::vector<NetInterface> interfaces;
  // Told later, on the responder's thread, when the registration cannot stand (its name is taken).
  std::function<void(const Error&)> onFailure;
};

// A live registration; shutdown() (or destruction) withdraws it.
class MDNSRegistration {
 public:
  virtual ~MDNSRegistration() = default;
  virtual void shutdown() = 0;
};

// Registers service instances; the seam between the announcement and the mDNS stack.
class MDNSResponder {
 public:
  virtual ~MDNSResponder() = default;
  virtual Result<std::unique_ptr<MDNSRegistration>> registerProxy(const MDNSProxyService& svc) = 0;
};

// The responder inside the process. It must be created and used on a thread in the network
// namespace whose interfaces it serves (the agent's main thread).
std::unique_ptr<MDNSResponder> makeEmbeddedMDNSResponder();

// The two registrations for one service's TXT records and port, as the announcement builds them.
MDNSProxyService agentServiceFor(const std::string& nodeName, int port, std::vector<std::string> ips,
                                 std::vector<NetInterface> interfaces);
MDNSProxyService dashboardServiceFor(const std::string& nodeName, int port, std::vector<std::string> ips,
                                     std::vector<NetInterface> interfaces);

struct NodeAnnouncementOptions {
  std::string nodeName;
  bool noMDNS = false;  // the no-mdns flag
  int httpsPort = 0;    // the https-port flag (0: the mode's default)
  int apiPort = 80;     // the port flag
  bool mock = false;
  bool emu = false;
  InterfaceLister interfaces = listInterfaces;
  // Null: the embedded responder.
  std::unique_ptr<MDNSResponder> responder;
};

// The registrations made at start-up. Never fails: problems are logged and the agent goes on.
class NodeAnnouncement {
 public:
  static std::unique_ptr<NodeAnnouncement> announce(NodeAnnouncementOptions opts);
  ~NodeAnnouncement();
  NodeAnnouncement(const NodeAnnouncement&) = delete;
  NodeAnnouncement& operator=(const NodeAnnouncement&) = delete;

  // Withdraws the dashboard registration, then the agent's, then stops the responder. Idempotent.
  void shutdown();

  bool agentRegistered() const { return agent_ != nullptr; }
  bool dashboardRegistered() const { return dashboard_ != nullptr; }

 private:
  NodeAnnouncement() = default;
  std::unique_ptr<MDNSResponder> responder_;
  std::unique_ptr<MDNSRegistration> agent_;
  std::unique_ptr<MDNSRegistration> dashboard_;
};

}  // namespace velorand
