/*
 * Decides from a request's Origin or Referer header whether the page behind it may change the
 * node. refusal and allows turn the header into a WebOrigin and hand it to allowedOrigin, which
 * tries the configured origins, then the node's names, then its interface addresses. Parsing
 * lowercases hosts and rewrites IPv6 in one spelling, so the later checks are plain string
 * comparisons. The interface list is the only member state that changes after construction, and
 * ifMu_ guards it.
 */
#include "api/origin_policy.h"

#include <arpa/inet.h>

#include <algorithm>

#include "api/stream_endpoints.h"
#include "base/gotext.h"
#include "base/log.h"
#include "base/strings.h"

namespace velorand {

namespace {

uint16_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Upper case is refused, so the host has to be lowercased first. Leaving out '/', '?', '@' and the
// space is what makes parseWebOrigin turn down paths, queries, user names and lists of origins.
bool hostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// An IP literal in the text form inet_ntop gives (the one browsers write), or nullopt when the
// text is none.
std::optional<std::string> canonicalIPv6(const std::string& text) {
  // Parsing and printing again gives each address one spelling: "2001:0DB8:0:0::5" becomes
  // "2001:db8::5".
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<uint16_t> parsePort(std::string_view digits, std::string_view scheme) {
  if (digits.empty()) return defaultPort(scheme);  // "http://host:" names the default port
  // The digit check refuses signs, as in "+80", and five digits at most keep the number small
  // before the range check.
  if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto n = parseDecimalInt(digits);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

// Text from a client, quoted and cut short for an answer or a log line.
std::string shown(std::string_view text) { return quote(utf8Prefix(text, 128)); }

bool isLoopbackIPv4(const std::string& host) {
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

std::string WebOrigin::text() const {
  std::string out = scheme + "://";
  // Only an IPv6 host can hold a colon, since parseWebOrigin cuts other hosts at their first one.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != defaultPort(scheme)) out += ":" + std::to_string(port);
  return out;
}

std::optional<WebOrigin> parseWebOrigin(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  WebOrigin o;
  o.scheme = toLower(text.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  std::string_view port;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = canonicalIPv6(std::string(rest.substr(1, close - 1)));
    if (!ip) return std::nullopt;
    o.host = *ip;
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // The first colon splits, so "node:80:80" leaves "80:80" as the port, which parsePort refuses.
    const size_t colon = rest.find(':');
    o.host = toLower(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (o.host.empty() || !std::all_of(o.host.begin(), o.host.end(), hostNameChar)) return std::nullopt;
  }
  auto p = parsePort(port, o.scheme);
  if (!p) return std::nullopt;
  o.port = *p;
  return o;
}

std::optional<WebOrigin> refererOrigin(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  // Cut here first, so that an '@' in the path or query is not taken for the end of a user name.
  const size_t end = url.find_first_of("/?#", sep + 3);
  std::string_view authority = url.substr(sep + 3, end == std::string_view::npos ? url.npos : end - sep - 3);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return parseWebOrigin(std::string(url.substr(0, sep + 3)) + std::string(authority));
}

OriginPolicy::OriginPolicy(OriginPolicyOptions opts, const Env& env, std::function<std::string()> nodeName)
    : opts_(std::move(opts)), env_(env), nodeName_(std::move(nodeName)) {
  for (const auto& entry : opts_.allowedOrigins) {
    std::string_view text = trimSpace(entry);
    if (text.empty()) continue;
    if (text.ends_with("/")) text.remove_suffix(1);
    if (auto o = parseWebOrigin(text))
      extra_.push_back(std::move(*o));
    else
      logf("[API] allowed origin {} left out: not scheme://host[:port] with http or https", shown(entry));
  }
}

bool OriginPolicy::ownName(const std::string& host) const {
  if (host == "localhost" || host == "::1" || isLoopbackIPv4(host)) return true;
  auto named = [&](std::string name) {
    name = toLower(name);
    // Without the check for empty, a node with no name would answer to the host ".local".
    return !name.empty() && (host == name || host == name + ".local");
  };
  return (nodeName_ && named(nodeName_())) || std::any_of(opts_.hostNames.begin(), opts_.hostNames.end(), named);
}

bool OriginPolicy::allowedOrigin(const WebOrigin& o) const {
  if (std::find(extra_.begin(), extra_.end(), o) != extra_.end()) return true;
  const bool ownPort = o.port == (o.scheme == "https" ? opts_.httpsPort : opts_.httpPort);
  // The access point's dashboard is served on the standard ports of its address.
  const bool apPort = o.port == defaultPort(o.scheme);
  if (ownPort && ownName(o.host)) return true;
  // Neither port fits, so no address could match: refuse without taking the lock or listing
  // interfaces.
  if (!ownPort && !apPort) return false;
  std::lock_guard l(ifMu_);
  const MonoTime now = env_.clock->monotonic();
  if (ifAt_ == MonoTime{} || now - ifAt_ >= std::chrono::seconds(1)) {
    // Emptied first, so a failed listing leaves no old addresses behind. ifAt_ moves on in that
    // case too, so the next try comes a second later.
    ifaces_.clear();
    if (auto list = env_.interfaces()) ifaces_ = std::move(*list);
    apAddress_ = accessPointAddress(ifaces_);
    ifAt_ = now;
  }
  if (apPort && !apAddress_.empty() && o.host == apAddress_) return true;
  if (!ownPort) return false;
  // IPv6 addresses are respelled like the parsed host; one that does not parse matches nothing.
  for (const auto& ifc : ifaces_)
    for (const auto& a : ifc.addrs)
      if (a.v6 ? canonicalIPv6(a.ip) == o.host : a.ip == o.host) return true;
  return false;
}

bool OriginPolicy::allows(std::string_view originHeader) const {
  if (!opts_.enforce) return true;
  // An empty header parses to nothing and gives false here, whereas refusal lets a request without
  // a named page go on.
  auto o = parseWebOrigin(trimSpace(originHeader));
  return o && allowedOrigin(*o);
}

std::optional<std::string> OriginPolicy::refusal(const IncomingRequest& r) const {
  if (!opts_.enforce) return std::nullopt;
  // The page a browser names: its Origin, or where it sends none, the address in its Referer.
  std::string named(trimSpace(r.header("Origin")));
  const bool byOrigin = !named.empty();
  if (!byOrigin) named = trimSpace(r.header("Referer"));
  if (named.empty()) return std::nullopt;  // no page named: not a browser on another site
  // An Origin that does not parse, such as "null", is refused as it is; the Referer is not tried
  // in its place.
  const auto o = byOrigin ? parseWebOrigin(named) : refererOrigin(named);
  if (o && allowedOrigin(*o)) return std::nullopt;
  return fmt::format(
      "Cross-site request refused: {} {} may not change this node (allowed: the node's own pages, the access "
      "point's dashboard and the origins listed in -allow-origins)",
      byOrigin ? "origin" : "a page of", o ? o->text() : shown(named));
}

}  // namespace velorand
