// Which web pages may change this node. A browser names the page behind a request in its Origin
// header (or, where it sends none, in its Referer), and sends "simple" requests (form or
// text/plain bodies) from any page without asking first. A request that changes state and names
// a page of another site is therefore refused, so that no page a phone on the access point
// happens to open can rename, reconfigure or reboot the node. Allowed are the node's own pages
// (its addresses, loopback included, and its names, with its HTTP and HTTPS ports), the access
// point's dashboard (http://<ap_ip> and https://<ap_ip>) and the origins a setting lists. A
// request that names no page at all (curl, ATAK plugins, other agents, scripts) is served as
// before. Origins are compared by scheme, host and port exactly, default ports filled in.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_response.h"
#include "base/env.h"
#include "base/netif.h"

namespace velorand {

struct WebOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IP address in its canonical text form, IPv6 without brackets
  uint16_t port = 0;   // the scheme's default when the text names none
  bool operator==(const WebOrigin&) const = default;
  // As a browser writes it: the default port left out, IPv6 in brackets.
  std::string text() const;
};

// An Origin header's value: "http://host[:port]" or "https://host[:port]" with nothing after
// it. "null", other schemes, user names, paths and malformed text give nothing.
std::optional<WebOrigin> parseWebOrigin(std::string_view text);
// The origin of the page a Referer header names: its scheme, host and port.
std::optional<WebOrigin> refererOrigin(std::string_view url);

struct OriginPolicyOptions {
  bool enforce = true;  // false: any page may change the node, for deployments whose pages live elsewhere
  int64_t httpPort = 80;
  int64_t httpsPort = 443;
  // Names the node is reached by besides its node name and "localhost" (its host name); each
  // also with ".local", as mDNS announces it.
  std::vector<std::string> hostNames;
  // Further pages allowed to change the node, "scheme://host[:port]" each (a trailing "/" is
  // taken); an entry that is not an origin is logged and left out.
  std::vector<std::string> allowedOrigins;
};

class OriginPolicy {
 public:
  // env: the interfaces that give the node's addresses and the access point's, listed at most
  // once a second on its clock. nodeName: the node's current name (a rename changes it).
  OriginPolicy(OriginPolicyOptions opts, const Env& env, std::function<std::string()> nodeName);

  bool enforced() const { return opts_.enforce; }

  // Why a request that changes state is refused, from its Origin and Referer headers; nullopt
  // when it may go on (an allowed page, or no page named).
  std::optional<std::string> refusal(const IncomingRequest& r) const;
  // Whether the page an Origin header names may change this node (so may read its answers).
  bool allows(std::string_view originHeader) const;

 private:
  bool allowedOrigin(const WebOrigin& o) const;
  bool ownName(const std::string& host) const;  // a name of the node or a loopback address

  const OriginPolicyOptions opts_;
  const Env& env_;
  const std::function<std::string()> nodeName_;
  std::vector<WebOrigin> extra_;

  // The interfaces and the access point's address, as listed at most a second ago.
  mutable std::mutex ifMu_;
  mutable MonoTime ifAt_{};
  mutable std::vector<NetInterface> ifaces_;
  mutable std::string apAddress_;
};

}  // namespace velorand
