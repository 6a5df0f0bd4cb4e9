/*
 * Turns ICE server names into IPv4 addresses without making the caller wait: resolve answers from
 * a map and queues a name that is missing or old, and one worker looks up queued names and stores
 * the results. Map and queue share one mutex, which the worker lets go of during the lookup
 * itself. A separate parser finds where a server URL holds its host and whether that host is
 * already an address.
 */
#include "webrtc/ice_host_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "base/log.h"

namespace velorand {

ICEHostCache::ICEHostCache(Lookup lookup, const Clock& clock) : ICEHostCache(std::move(lookup), clock, Options{}) {}

// Only a reference to the clock is kept, so the clock must outlive the cache.
ICEHostCache::ICEHostCache(Lookup lookup, const Clock& clock, Options opts)
    : lookup_(std::move(lookup)), clock_(clock), opts_(opts) {
  auto worker = Thread::start("ice-lookup", [this](std::stop_token st) { run(st); });
  // Without the worker no name is ever looked up: connections leave those servers out.
  if (!worker) logf("[WebRTC] ICE server names will not be looked up: {}", worker.error().text);
  else worker_ = std::move(*worker);
}

ICEHostCache::~ICEHostCache() {
  worker_.requestStop();
  wake_.notify_all();
}

std::optional<std::string> ICEHostCache::resolve(const std::string& host) {
  if (host.empty()) return std::nullopt;
  std::lock_guard l(mu_);
  auto [it, added] = entries_.try_emplace(host);
  Entry& e = it->second;
  // pending keeps a name from being queued twice: while its lookup is queued or running, further
  // calls only read the entry.
  if ((added || clock_.monotonic() >= e.expires) && !e.pending) {
    e.pending = true;
    queue_.push_back(host);
    wake_.notify_one();
  }
  return e.address;
}

void ICEHostCache::run(std::stop_token st) {
  std::unique_lock l(mu_);
  while (wake_.wait(l, st, [&] { return !queue_.empty(); })) {
    std::string host = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    auto address = lookup_(host);
    l.lock();
    Entry& e = entries_[host];
    // Cleared in the same locked stretch that sets the new expiry, so resolve cannot find the
    // entry idle but still old and queue it again.
    e.pending = false;
    if (address) {
      e.address = std::move(address);
      e.expires = clock_.monotonic() + opts_.keep;
    } else {
      // A failed refresh keeps the last good address (the server has probably not moved) and
      // tries again soon.
      e.expires = clock_.monotonic() + opts_.keepFailed;
    }
  }
}

std::optional<std::string> ICEHostCache::systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  char text[INET_ADDRSTRLEN] = {};
  // The hints ask for AF_INET alone, which makes this cast valid; the first address wins if there
  // are several.
  const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

std::optional<ICEURLHost> findICEURLHost(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  ICEURLHost h;
  h.pos = colon + 1;
  // "stun://host" is not the standard form, but is seen.
  if (url.compare(h.pos, 2, "//") == 0) h.pos += 2;
  if (h.pos < url.size() && url[h.pos] == '[') {
    auto close = url.find(']', h.pos);
    if (close == std::string::npos) return std::nullopt;
    h.len = close + 1 - h.pos;
    h.literal = true;
    return h;
  }
  auto end = url.find_first_of(":?/", h.pos);
  h.len = (end == std::string::npos ? url.size() : end) - h.pos;
  if (h.len == 0) return std::nullopt;
  in_addr v4{};
  h.literal = inet_pton(AF_INET, url.substr(h.pos, h.len).c_str(), &v4) == 1;
  return h;
}

}  // namespace velorand
