// Finding action cameras (GoPro, DJI, Insta360, RunCam) among the clients of the node's access
// point and talking to their HTTP interfaces. Candidates come from the kernel's ARP table and
// the DHCP server's lease file; a candidate counts when the camera answers. Only IP address
// literals from those tables become candidates, so nothing in a lease (whose host name a client
// chooses) can point a request anywhere but at a client's address.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"

namespace velorand {

struct CameraOptions {
  std::string arpPath = "/proc/net/arp";
  // Tried in order; the first that can be read is used.
  std::vector<std::string> leasePaths = {"/tmp/dhcp.leases", "/var/lib/misc/dnsmasq.leases"};
  // The cameras' ports; tests point them at fake cameras.
  uint16_t goproPort = 8080;
  uint16_t webPort = 80;
  Duration checkTimeout = std::chrono::seconds(1);
  Duration commandTimeout = std::chrono::seconds(5);
  const Env* env = &Env::system();  // its files give the ARP table and the leases
};

// The GoPro MAC prefixes (lower case), in the order they are tested.
extern const std::vector<std::string> kGoProOUIs;

class CameraFinder {
 public:
  explicit CameraFinder(CameraOptions opts = {}) : opts_(std::move(opts)) {}

  // Candidate addresses for the brand, in the order found, without duplicates or empties.
  std::vector<std::string> findCameraIPs(const std::string& brand) const;
  // Whether a camera of the brand answers at ip (GoPro: its state URL answers 200; others: a
  // TCP connection to the web port is accepted).
  bool verifyCameraActive(const std::string& ip, const std::string& brand, std::stop_token st = {}) const;
  // The first candidate that is active, checked one after another.
  std::optional<std::string> findActiveCamera(const std::string& brand, std::stop_token st = {}) const;

  std::string goproStateURL(const std::string& ip) const;
  // The record command URL of the brand ("start" or "stop"); empty for an unknown brand.
  std::string commandURL(const std::string& brand, const std::string& ip, const std::string& shutter) const;
  // Battery percentage from the GoPro state query; nullopt when the query fails or the answer
  // has another shape.
  std::optional<int64_t> goproBatteryPct(const std::string& ip, std::stop_token st = {}) const;
  // Sends the command (GET) and gives the camera's answer; its body is not needed.
  Result<HTTPResponse> relayCommand(const std::string& url, std::stop_token st = {}) const;

  const CameraOptions& options() const { return opts_; }

 private:
  CameraOptions opts_;
};

// Opens and closes a TCP connection to host:port within the limit. The error reads like
// "dial tcp 192.168.1.5:80: connect: connection refused" or "dial tcp 192.168.1.5:80: i/o timeout".
Result<> tcpConnectCheck(const std::string& host, uint16_t port, Duration timeout);

}  // namespace velorand
