/*
 * Picks the interfaces and addresses a node announces, describes its services and registers them
 * with an mDNS responder. The announcement passes each service through registerProxy(); the
 * embedded responder finds or starts one stack per host name and interface list, publishes the
 * addresses there once, then adds the service as its own publication. Registrations and the
 * responder share ownership of that stack, so it stays up until the last of them lets go. Shutdown
 * therefore runs registrations first and the responder last. A failed registration never stops the
 * caller, which goes on without it.
 */
#include "mdns/node_announcement.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <net/if.h>

#include <algorithm>

#include "base/log.h"
#include "mdns/mdns_stack.h"

namespace velorand {

namespace {

bool loopbackIPv4(uint32_t hostOrder) { return (hostOrder >> 24) == 127; }

constexpr const char* kAlwaysAnnounced[] = {"phy1-ap0", "wlan0", "eth0", "bat0"};

}  // namespace

std::vector<std::string> getLocalIPs(const InterfaceLister& lister) {
  std::vector<std::string> out;
  auto ifaces = lister();
  if (!ifaces) return out;
  for (const auto& i : *ifaces)
    for (const auto& a : i.addrs)
      if (!a.v6 && !loopbackIPv4(a.ipv4)) out.push_back(a.ip);
  return out;
}

std::string interfaceFlagsText(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> kWords[] = {
      {IFF_UP, "up"},
      {IFF_BROADCAST, "broadcast"},
      {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"},
      {IFF_MULTICAST, "multicast"},
      {IFF_RUNNING, "running"},
  };
  // Words come out in table order, and bits without a table entry are dropped, so a value with
  // only such bits also gives "0".
  std::string out;
  for (const auto& [bit, word] : kWords) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += word;
  }
  return out.empty() ? "0" : out;
}

std::vector<NetInterface> getMDNSInterfaces(const InterfaceLister& lister) {
  std::vector<NetInterface> out;
  auto ifaces = lister();
  if (!ifaces) return out;
  for (const auto& i : *ifaces) {
    if (!i.up()) continue;
    // A known name only replaces the multicast test below; the up() test has already run, so a
    // known interface that is down stays out.
    bool named =
        std::find(std::begin(kAlwaysAnnounced), std::end(kAlwaysAnnounced), i.name) != std::end(kAlwaysAnnounced);
    if ((i.flags & IFF_MULTICAST) == 0 && !named) continue;
    debugLog("MDNS: Including interface: {} (Flags: {})", i.name, interfaceFlagsText(i.flags));
    out.push_back(i);
  }
  return out;
}

// Zero and negative values both count as not configured: -1 with emu gives 4433, while 8443 is
// kept in either mode.
int announcedHTTPSPort(int httpsPort, bool emu) {
  if (httpsPort > 0) return httpsPort;
  return emu ? 4433 : 443;
}

MDNSProxyService agentServiceFor(const std::string& nodeName, int port, std::vector<std::string> ips,
                                 std::vector<NetInterface> interfaces) {
  return {.instance = nodeName,
          .type = "_velorand._tcp",
          .domain = "local.",
          .port = port,
          .host = nodeName,
          .ips = std::move(ips),
          .txt = {"version=0.1.2", "node=" + nodeName},
          .interfaces = std::move(interfaces)};
}

MDNSProxyService dashboardServiceFor(const std::string& nodeName, int port, std::vector<std::string> ips,
                                     std::vector<NetInterface> interfaces) {
  return {.instance = nodeName + "-http",
          .type = "_http._tcp",
          .domain = "local.",
          .port = port,
          .host = nodeName,
          .ips = std::move(ips),
          .txt = {"version=0.1.2", "path=/dashboard"},
          .interfaces = std::move(interfaces)};
}

// ---- the embedded responder ----

namespace {

// One running stack per host name and interface set, with that host's address records; it
// lives as long as a registration (or the responder) uses it.
struct AnnouncedHost {
  std::string host;
  // Part of the lookup key and compared in order, so the same names in another order start a
  // second stack.
  std::vector<std::string> interfaceNames;
  MDNSPublication addresses;
  // Declared last so it goes first: freeing the stack sends every remaining goodbye at once.
  std::unique_ptr<MDNSStack> stack;
};

class EmbeddedRegistration : public MDNSRegistration {
 public:
  EmbeddedRegistration(std::shared_ptr<AnnouncedHost> host, MDNSPublication pub)
      : host_(std::move(host)), pub_(std::move(pub)) {}
  ~EmbeddedRegistration() override { shutdown(); }
  // Withdraws the service while this object still holds the stack, and only then gives up its
  // share. The destructor runs this again after an explicit call, so both steps get repeated.
  void shutdown() override {
    pub_.withdraw();
    host_.reset();
  }

 private:
  std::shared_ptr<AnnouncedHost> host_;
  MDNSPublication pub_;
};

class EmbeddedResponder : public MDNSResponder {
 public:
  Result<std::unique_ptr<MDNSRegistration>> registerProxy(const MDNSProxyService& svc) override {
    // Checked while the port is still an int: the cast to uint16_t below would turn 70000 into
    // 4464.
    if (svc.port < 0 || svc.port > 65535) return fail(fmt::format("invalid port {}", svc.port));
    // The stack reads an empty interface list as "every usable interface", so passing one on would
    // announce far more widely than asked.
    if (svc.interfaces.empty()) return fail("no interface to announce on");
    auto host = hostFor(svc);
    if (!host) return fail(host.error());
    // The empty host makes the record point at the stack's own host name, which hostFor() set to
    // svc.host.
    MDNSServiceRecord rec{.instance = svc.instance,
                          .type = svc.type,
                          .domain = svc.domain,
                          .host = {},
                          .port = static_cast<uint16_t>(svc.port),
                          .txt = svc.txt};
    // No addresses go in here: hostFor() has already published them for the host, and services
    // sharing it must not add them again.
    auto pub = (*host)->stack->publish({}, {rec}, svc.onFailure);
    if (!pub) return fail(pub.error());
    return std::make_unique<EmbeddedRegistration>(*host, std::move(*pub));
  }

 private:
  // Reuses a stack when host name and interface names match. The service's addresses are not
  // compared, so a later service gets the address records, and their failure callback, of the
  // service that came first.
  Result<std::shared_ptr<AnnouncedHost>> hostFor(const MDNSProxyService& svc) {
    std::vector<std::string> names;
    for (const auto& i : svc.interfaces) names.push_back(i.name);
    for (auto& h : hosts_)
      if (h->host == svc.host && h->interfaceNames == names) return h;

    auto h = std::make_shared<AnnouncedHost>();
    h->host = svc.host;
    h->interfaceNames = names;
    auto stack = MDNSStack::start({.hostName = svc.host, .interfaces = names});
    if (!stack) return fail(stack.error());
    h->stack = std::move(*stack);
    // Each interface answers with its own addresses only, so a browser never gets an address
    // it cannot reach over the link it asked on.
    std::vector<MDNSAddressRecord> addrs;
    // Keeps addresses that are both on a chosen interface and listed in svc.ips. An address of an
    // interface that is down can be in svc.ips, yet it gets no record because its interface was
    // not chosen.
    for (const auto& i : svc.interfaces)
      for (const auto& a : i.addrs)
        if (!a.v6 && std::find(svc.ips.begin(), svc.ips.end(), a.ip) != svc.ips.end())
          addrs.push_back({.interfaceIndex = i.index, .ipv4 = a.ip});
    auto pub = h->stack->publish(addrs, {}, svc.onFailure);
    if (!pub) return fail(pub.error());
    h->addresses = std::move(*pub);
    // Stored only once the addresses are published; after an earlier failure the new stack is
    // dropped and the next registration tries afresh.
    hosts_.push_back(h);
    return h;
  }

  std::vector<std::shared_ptr<AnnouncedHost>> hosts_;
};

}  // namespace

std::unique_ptr<MDNSResponder> makeEmbeddedMDNSResponder() { return std::make_unique<EmbeddedResponder>(); }

// ---- the announcement ----

std::unique_ptr<NodeAnnouncement> NodeAnnouncement::announce(NodeAnnouncementOptions opts) {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<NodeAnnouncement> a(new NodeAnnouncement());
  if (opts.noMDNS) {
    logLine("[DISCOVERY] Internal mDNS responder DISABLED (-no-mdns)");
    // The object is returned without responder or registrations, so callers need no null check and
    // shutdown() has nothing to do.
    return a;
  }
  const std::string& node = opts.nodeName;
  int port = announcedHTTPSPort(opts.httpsPort, opts.emu);
  auto ips = getLocalIPs(opts.interfaces);
  auto ifaces = getMDNSInterfaces(opts.interfaces);
  logf("[DISCOVERY] Registering mDNS (Proxy): {}._velorand._tcp.local on port {} (Host: {}, IPs: [{}])", node, port,
       node, fmt::join(ips, " "));

  a->responder_ = opts.responder ? std::move(opts.responder) : makeEmbeddedMDNSResponder();
  auto agentSvc = agentServiceFor(node, port, ips, ifaces);
  // A name taken by another device turns up only after registering; it is a failed registration too.
  agentSvc.onFailure = [](const Error& e) { logf("[DISCOVERY] mDNS Registration FAILED: {}", e.text); };
  if (auto r = a->responder_->registerProxy(agentSvc))
    a->agent_ = std::move(*r);
  else
    logf("[DISCOVERY] mDNS Registration FAILED: {}", r.error().text);

  // Mock and emu modes announce the agent's service alone. A dashboard failure leaves dashboard_
  // null and writes no log line; dashboardRegistered() is how a caller learns of it.
  if (!opts.mock && !opts.emu) {
    logf("[DISCOVERY] Registering HTTP mDNS: {}-http._http._tcp.local on port {}", node, opts.apiPort);
    if (auto r = a->responder_->registerProxy(dashboardServiceFor(node, opts.apiPort, ips, ifaces)))
      a->dashboard_ = std::move(*r);
  }
  return a;
}

NodeAnnouncement::~NodeAnnouncement() { shutdown(); }

// The null checks and resets make a second call do nothing, which the destructor relies on after
// an explicit shutdown.
void NodeAnnouncement::shutdown() {
  if (dashboard_) dashboard_->shutdown();
  dashboard_.reset();
  if (agent_) agent_->shutdown();
  agent_.reset();
  responder_.reset();
}

}  // namespace velorand
