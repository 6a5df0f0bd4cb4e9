// Addresses of the STUN and TURN servers that viewer connections name by host name.
//
// Left to itself the ICE library looks a server name up again for every connection, on its own
// threads and while the connection may already be tearing down; on a router with a slow or
// absent upstream resolver that means one lookup per viewer. Instead, names are looked up here,
// on one worker thread, and remembered: connections get an address literal, or leave the
// server out until its address is known.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/threads.h"
#include "base/time.h"

namespace velorand {

class ICEHostCache {
 public:
  // Answers an IPv4 address literal for a host name, or nullopt when it cannot be resolved.
  using Lookup = std::function<std::optional<std::string>(const std::string& host)>;

  struct Options {
    Duration keep = std::chrono::minutes(5);       // an address is used this long before refreshing
    Duration keepFailed = std::chrono::seconds(30);  // a failed lookup is retried after this long
  };

  explicit ICEHostCache(Lookup lookup = systemLookup, const Clock& clock = systemClock());
  ICEHostCache(Lookup lookup, const Clock& clock, Options opts);
  // Waits for a lookup in progress (the resolver's own time limit bounds it).
  ~ICEHostCache();
  ICEHostCache(const ICEHostCache&) = delete;
  ICEHostCache& operator=(const ICEHostCache&) = delete;

  // The host's address when one is known (an old one while a refresh runs); otherwise nullopt.
  // Starts a lookup whenever what is known is missing or old. Never blocks on a lookup.
  std::optional<std::string> resolve(const std::string& host);
  // Starts a lookup now, so the first connection to need the host finds its address.
  void prefetch(const std::string& host) { (void)resolve(host); }

  static std::optional<std::string> systemLookup(const std::string& host);

 private:
  struct Entry {
    std::optional<std::string> address;
    MonoTime expires;
    bool pending = false;
  };
  void run(std::stop_token st);

  const Lookup lookup_;
  const Clock& clock_;
  const Options opts_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::string, Entry> entries_;
  std::deque<std::string> queue_;
  Thread worker_;  // last: started after everything it uses
};

// Where an ICE server URL ("stun:host:port", "turn:host:port?transport=udp") names its host.
struct ICEURLHost {
  size_t pos = 0;
  size_t len = 0;
  bool literal = false;  // an IPv4 or bracketed IPv6 address, nothing to look up
};
std::optional<ICEURLHost> findICEURLHost(const std::string& url);

}  // namespace velorand
