// The agent's window on the batman-adv mesh: the next hop and link quality (TQ) towards a
// node, from the `batctl o` originator table read at most once per tableMaxAge and shared by
// every question in between (a burst of discovery datagrams costs one batctl run, not one
// each), and the whole topology, read afresh for each API question; MAC-to-IP resolution through the kernel's ARP table; and the small table of
// streams this node has pulled to itself.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace velorand {

struct BatmanNode {
  std::string macAddress;
  std::string name;     // omitted when empty
  std::string nextHop;  // "Direct" when the originator is its own next hop (topology only)
  int64_t tq = 0;
  int64_t batteryPct = 0;  // "batteryPct", omitted when 0; filled by the API for the node itself
  double batteryV = 0;     // "batteryV", omitted when 0

  bool operator==(const BatmanNode&) const = default;
};

void writeBatmanNode(JSONWriter& w, const BatmanNode& n);

struct ActiveStreamInfo {
  std::string destinationMAC;  // the holder's MAC, or its node name when no MAC is known
  int64_t lastTQ = 0;
};

struct MeshWatcherOptions {
  std::string batctlPath = "batctl";  // looked up on PATH when it has no slash
  std::string arpPath = "/proc/net/arp";
  bool mock = false;
  // A batctl that never returns must not hold up discovery or routing: it is killed after this.
  Duration batctlTimeout = std::chrono::seconds(10);
  // How long one reading of the originator table (or its failure) answers next-hop questions;
  // batman-adv itself rates links about once a second. Zero reads it for every question.
  Duration tableMaxAge = std::chrono::seconds(1);
  const Env* env = &Env::system();  // the clock of the table's age; batctl runs through it
};

class MeshWatcher {
 public:
  explicit MeshWatcher(MeshWatcherOptions opts = {}) : opts_(std::move(opts)) {}

  void watch(const std::string& streamID, const std::string& destinationMAC, int64_t tq);
  void unwatch(const std::string& streamID);
  // A copy of the watched-stream table (for tests and diagnostics).
  std::unordered_map<std::string, ActiveStreamInfo> watched() const;

  // key: a holder's MAC, node name or IP address text.
  Result<BatmanNode> getBestNextHop(const std::string& key) const;
  Result<std::vector<BatmanNode>> getTopology() const;
  // The topology from the originator table shared with the next-hop questions (read at most
  // once per tableMaxAge): for periodic samplers, which need no fresher view than routing has.
  Result<std::vector<BatmanNode>> cachedTopology() const;
  Result<std::string> resolveMACtoIP(const std::string& mac) const;
  // The link-layer address the kernel's ARP table holds for an IPv4 address, or empty when it
  // holds no complete entry for it. The table is read at most once per tableMaxAge, so a
  // flood of questions costs one reading a second.
  std::string macOfIP(const std::string& ip) const;

  const MeshWatcherOptions& options() const { return opts_; }

 private:
  // The originator table as batctl printed it, reused while younger than tableMaxAge.
  Result<std::string> originatorTable() const;
  // Reads the table again (and indexes it) once the last reading is tableMaxAge old; tableMu_ held.
  void refreshTableLocked() const;

  MeshWatcherOptions opts_;
  mutable std::mutex tableMu_;  // also makes concurrent askers wait for one batctl run
  mutable MonoTime tableAt_{};
  mutable Result<std::string> table_ = fail("not read yet");
  mutable std::unordered_map<std::string, BatmanNode> hopIndex_;  // nextHopIndexFrom(table_)
  mutable std::mutex arpMu_;
  mutable MonoTime arpAt_{};
  mutable std::unordered_map<std::string, std::string> arpByIP_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ActiveStreamInfo> watched_;
};

// The TQ written between the parentheses of an originator line (either as batman's 0-255
// figure or as a fraction or percentage).
int64_t parseTQ(std::string_view text);

// The TQ of one trimmed originator line: parseTQ of the text between its first "(" and ")".
int64_t lineTQ(std::string_view line);

// The pure parts of the topology questions, over an originator table's text.
Result<BatmanNode> bestNextHopFrom(std::string_view table, const std::string& key);
// What bestNextHopFrom answers for every MAC-shaped key the table can answer, in one pass: a
// question then costs the same in a mesh of 200 nodes as in one of 5.
std::unordered_map<std::string, BatmanNode> nextHopIndexFrom(std::string_view table);

// "xx:xx:xx:xx:xx:xx" with hexadecimal digits of either case.
inline constexpr size_t kMACTextLength = 17;
bool isMACShaped(std::string_view s);
std::vector<BatmanNode> topologyFrom(std::string_view table);
// One line of an ARP table's text (/proc/net/arp): the line and its fields (IP address, HW
// type, Flags, HW address, Mask, Device; a short or damaged line has fewer).
struct ARPLine {
  std::string_view text;
  std::vector<std::string_view> fields;
};
// Calls fn for each line of the table in order, its header line first (the header is no entry:
// its Flags field is no number and its HW address no address), until fn answers false.
void forEachARPLine(std::string_view arpTable, const std::function<bool(const ARPLine&)>& fn);
Result<std::string> resolveFromARP(std::string_view arpTable, const std::string& mac, bool mock);
// The complete entries of an ARP table's text (/proc/net/arp), IP address to MAC; at most
// maxEntries of them.
std::unordered_map<std::string, std::string> arpEntriesFrom(std::string_view arpTable, size_t maxEntries = 4096);

// Whether s is the text of an IPv4 or IPv6 address.
bool isIPAddressText(std::string_view s);

}  // namespace velorand
