// NAT port mapping for the host's listen port with NAT-PMP (RFC 6886), which the usual router
// UPnP daemons also answer: the gateway is asked to forward its external TCP port to ours, the
// mapping is renewed at half its lifetime while we run and removed when we stop. Only answers
// from the gateway's NAT-PMP port that match what was asked are believed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/threads.h"
#include "base/time.h"
#include "p2p/wire.h"

namespace velorand::p2p {

inline constexpr uint16_t kNATPMPPort = 5351;

// The default IPv4 gateway in the text of /proc/net/route; nullopt when there is none.
std::optional<std::string> defaultGatewayFromRoutes(std::string_view procNetRoute);

// Request and response bodies (opcode 1 is UDP, 2 TCP; a lifetime of 0 removes the mapping).
Bytes encodeNATPMPMapRequest(uint16_t internalPort, uint16_t suggestedExternalPort, uint32_t lifetimeSeconds);
Bytes encodeNATPMPAddressRequest();
struct NATPMPMapping {
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  uint32_t lifetimeSeconds = 0;
};
// A TCP mapping answer: version 0, opcode 130, result 0, whole; the result code's meaning as
// the error otherwise.
Result<NATPMPMapping> parseNATPMPMapResponse(std::span<const uint8_t> packet);
// An external address answer (opcode 128): the gateway's public IPv4 address.
Result<std::string> parseNATPMPAddressResponse(std::span<const uint8_t> packet);

struct NATPortMappingOptions {
  uint16_t port = 0;  // ours, and the external one we ask for
  std::chrono::seconds lifetime{7200};
  std::string gateway;  // empty: the default route's
  uint16_t gatewayPort = kNATPMPPort;
  std::chrono::milliseconds firstTimeout{250};  // doubled at each of the attempts
  int attempts = 4;
  std::chrono::seconds retryAfterFailure{300};
  const Env* env = &Env::system();  // its clock times renewals and retries; its files give routesFile
  // Of the calling thread's network namespace (a test may run us in one of its own).
  std::string routesFile = "/proc/thread-self/net/route";
};

class NATPortMapping {
 public:
  // Fails when there is no gateway to ask (no default route): nothing to map behind.
  static Result<std::unique_ptr<NATPortMapping>> start(std::stop_token stop, NATPortMappingOptions opts);
  ~NATPortMapping();  // removes the mapping (best effort) and joins the thread
  NATPortMapping(const NATPortMapping&) = delete;
  NATPortMapping& operator=(const NATPortMapping&) = delete;

  struct State {
    bool mapped = false;
    std::string externalIP;
    uint16_t externalPort = 0;
    uint64_t renewals = 0;  // successful requests after the first
    uint64_t failures = 0;
    std::string lastError;
  };
  State state() const;
  const std::string& gateway() const { return opts_.gateway; }

 private:
  NATPortMapping(NATPortMappingOptions opts, Fd sock) : opts_(std::move(opts)), sock_(std::move(sock)) {}
  void run(std::stop_token st);
  // One request with the protocol's retransmissions; the matching answer, or why not.
  Result<Bytes> exchange(std::span<const uint8_t> request, uint8_t wantOpcode, std::stop_token st);

  NATPortMappingOptions opts_;
  Fd sock_;  // connected to the gateway's NAT-PMP port
  mutable std::mutex mu_;
  State state_;
  std::stop_source stopSrc_;
  std::optional<std::stop_callback<std::function<void()>>> parentStop_;
  Thread thread_;
};

}  // namespace velorand::p2p
