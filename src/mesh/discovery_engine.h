// Stream discovery over plain UDP: every few seconds the node turns the ready, locally
// published paths of its media server into "self" records, adds a beacon for itself and sends
// every stream it holds as one JSON datagram per stream to the directed broadcast address of
// each attached IPv4 network (and to simulated peers on loopback); every datagram heard goes
// into the registry, rated by the mesh's link quality towards its sender.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/netif.h"
#include "base/rare_log.h"
#include "base/time.h"
#include "media/mediamtx_controller.h"
#include "mesh/mesh_watcher.h"
#include "registry/stream_registry.h"

namespace velorand {

// A position copied out of the node's GPS state.
struct GeoPosition {
  double lat = 0;
  double lon = 0;
};

struct DiscoveryOptions {
  std::string nodeName;
  std::string nodeMAC;        // from the -mac flag; empty: detected under sysClassNet
  int udpPort = 9998;         // listened on and sent to
  std::string simPeers;       // comma-separated loopback ports that also get every datagram
  bool mock = false;          // fixed MAC, no detection
  std::filesystem::path sysClassNet = "/sys/class/net";
  std::function<GeoPosition()> position;  // empty: 0,0
  Duration announceInterval = std::chrono::seconds(5);
  // Its interfaces give the own addresses and broadcast targets, its files the detected MAC;
  // its clock paces the registry-full report.
  const Env* env = &Env::system();
};

class DiscoveryEngine {
 public:
  static constexpr size_t kMaxDatagram = 2048;
  static constexpr std::string_view kMockMAC = "00:11:22:33:44:55";

  DiscoveryEngine(StreamRegistry& registry, const MediaMTXController& mtx, const MeshWatcher& watcher,
                  DiscoveryOptions opts);

  // Runs announcer (this thread) and receiver (a thread of its own) until st fires. Returns at
  // once, silently, when the UDP port cannot be bound.
  void run(std::stop_token st);

  void ensureNodeMAC(const std::filesystem::path& root);
  std::string nodeMAC() const;

  // One received datagram from sourceIP (text form): decoded, corrected, rated and offered.
  void handleDatagram(std::string_view bytes, const std::string& sourceIP);
  // One announcement cycle, sending through fd (an unconnected UDP socket).
  void announce(int fd);

  // Fixed once run() has begun: the node's own non-loopback addresses.
  void setOwnAddresses(std::unordered_set<std::string> own) { own_ = std::move(own); }

 private:
  void receiveLoop(std::stop_token st, int fd, int wakeFd);
  Result<std::vector<NetInterface>> interfaces() const;
  void noteRefused(const std::string& sender, StreamRegistry::Offer why);

  StreamRegistry& registry_;
  const MediaMTXController& mtx_;
  const MeshWatcher& watcher_;
  DiscoveryOptions opts_;
  mutable std::mutex macMu_;
  std::string nodeMAC_;
  std::unordered_set<std::string> own_;
  RareLog refusedLog_;
};

// The MAC of the first batman-adv hard interface under root (root/bat0/lower_*), else of wlan0,
// each address file read through files.
std::string nodeMACFrom(const std::filesystem::path& root, const Files& files = Env::system().files);

// Ports named by the sim-peers setting: elements that read as decimal integers above 0.
std::vector<int> parseSimPeers(std::string_view simPeers);

// The directed broadcast addresses (text) of every up, broadcast-capable interface's IPv4 addresses.
std::vector<std::string> broadcastTargets(const std::vector<NetInterface>& ifs);

// The text form of every non-loopback address of every interface.
std::unordered_set<std::string> ownAddresses(const std::vector<NetInterface>& ifs);

}  // namespace velorand
