/*
 * Answers which next hop leads to a node, and with what TQ, by parsing the text that `batctl o`
 * prints, and maps between IP and MAC through the ARP table's text. The free functions work on
 * text alone; the MeshWatcher methods fetch it and pass it in. refreshTableLocked keeps the last
 * reading, or its error, with an index built from it, which getBestNextHop and cachedTopology
 * share, while getTopology runs batctl anew. tableMu_ guards that reading, arpMu_ the ARP map and
 * mu_ the watched streams, and no method here holds two of them at once.
 */
#include "mesh/mesh_watcher.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <cctype>
#include <limits>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace velorand {

// TQ is written even at 0, but the battery fields vanish at 0, so a missing one cannot be told
// from a zero reading.
void writeBatmanNode(JSONWriter& w, const BatmanNode& n) {
  w.beginObject()
      .field("MACAddress", n.macAddress)
      .fieldOmitEmpty("Name", n.name)
      .field("NextHop", n.nextHop)
      .field("TQ", n.tq)
      .fieldOmitEmpty("batteryPct", n.batteryPct)
      .fieldOmitEmpty("batteryV", n.batteryV)
      .endObject();
}

void MeshWatcher::watch(const std::string& streamID, const std::string& destinationMAC, int64_t tq) {
  std::unique_lock l(mu_);
  watched_[streamID] = ActiveStreamInfo{destinationMAC, tq};
}

void MeshWatcher::unwatch(const std::string& streamID) {
  std::unique_lock l(mu_);
  watched_.erase(streamID);
}

std::unordered_map<std::string, ActiveStreamInfo> MeshWatcher::watched() const {
  std::shared_lock l(mu_);
  return watched_;
}

bool isIPAddressText(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  std::string z(s);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, z.c_str(), buf) == 1 || ::inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

namespace {


// Interface suffixes that batctl appends to a MAC, and whatever follows them, are not part of it.
std::string_view cutIfSuffix(std::string_view mac) {
  auto at = mac.find("_wlan0");
  return at == std::string_view::npos ? mac : mac.substr(0, at);
}

// The text lines of the originator table that can hold a route, trimmed.
template <class Fn>
void forEachRouteLine(std::string_view table, Fn fn) {
  size_t pos = 0;
  while (pos <= table.size()) {
    size_t nl = table.find('\n', pos);
    std::string_view raw = table.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? table.size() + 1 : nl + 1;
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.starts_with("[") || line.starts_with("Originator")) continue;
    if (!fn(line)) return;
  }
}

// Index of the first field containing ")" that has a field after it.
std::optional<size_t> closingParenField(const std::vector<std::string_view>& f) {
  // A padded TQ such as "( 98)" splits into two fields, so the search is for the closing
  // parenthesis. The loop bound lets the caller read f[i + 1] unchecked and ends at once on an
  // empty list.
  for (size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i].find(')') != std::string_view::npos) return i;
  return std::nullopt;
}

int64_t clampToInt64(double v) {
  // Casting a double outside the int64_t range is undefined, so the value is bounded first,
  // slightly inside the true limits.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // truncates toward zero
}


}  // namespace

// A whole number is returned as it stands, with no range check: 300 stays 300. Only other text is
// scaled, so "1" gives 1 but "1.0" gives 255. Unreadable or non-finite text gives 0.
int64_t parseTQ(std::string_view text) {
  while (!text.empty() && (text.front() == '(' || text.front() == ')' || text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '(' || text.back() == ')' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return 0;
  if (auto n = parseDecimalInt(text)) return *n;
  auto v = parseGoFloat(text);
  if (!v || !std::isfinite(*v)) return 0;
  // A value up to 1.0 is a fraction: 0.5 * 255 = 127.5 becomes 127. A larger one is a percentage:
  // 10.5 / 100 * 255 = 26.775 becomes 26, and 250.0 is capped at 255.
  if (*v <= 1.0) return clampToInt64(*v * 255);
  double d = std::trunc((*v / 100) * 255);
  if (d > 255) return 255;
  if (d <= 0) return 1;  // *v > 1 here, so it is positive
  return static_cast<int64_t>(d);
}

int64_t lineTQ(std::string_view line) {
  auto open = line.find('(');
  auto close = line.find(')');
  // With ")" before "(" the length below would wrap round, so such a line counts as having no TQ.
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return 0;
  return parseTQ(line.substr(open + 1, close - open - 1));
}

namespace {

// The next hop a trimmed route line names; empty when it names none.
std::string_view lineHop(std::string_view line) {
  auto f = splitFields(line);
  if (auto i = closingParenField(f)) return cutIfSuffix(f[*i + 1]);
  // With no usable ")" the position decides: the hop is fourth in "aa:01 1.0s 77 aa:05" and fifth
  // after a separate "*".
  size_t want = (!f.empty() && f[0] == "*") ? 5 : 4;
  return f.size() >= want ? cutIfSuffix(f[want - 1]) : std::string_view();
}

std::string notInTopology(const std::string& key) { return "node " + key + " not found in topology"; }

}  // namespace

bool isMACShaped(std::string_view s) {
  if (s.size() != kMACTextLength) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool colon = i % 3 == 2;
    if (colon ? s[i] != ':' : std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
  }
  return true;
}

Result<BatmanNode> bestNextHopFrom(std::string_view table, const std::string& key) {
  std::optional<BatmanNode> found;
  forEachRouteLine(table, [&](std::string_view line) {
    // A plain line must start with the key, so a short key also matches longer names; a starred
    // line matches wherever the key stands, even as next hop. The answer carries the key as asked,
    // not the line's originator.
    bool matches = line.starts_with(key) || (line.starts_with("*") && line.find(key) != std::string_view::npos);
    if (!matches) return true;
    std::string_view hop = lineHop(line);
    if (hop.empty()) return true;  // a later matching line may answer
    found = BatmanNode{.macAddress = key, .nextHop = std::string(hop), .tq = lineTQ(line)};
    return false;
  });
  if (!found) return fail(notInTopology(key));
  return *found;
}

std::unordered_map<std::string, BatmanNode> nextHopIndexFrom(std::string_view table) {
  std::unordered_map<std::string, BatmanNode> index;
  forEachRouteLine(table, [&](std::string_view line) {
    std::string_view hop;
    bool hopRead = false;
    auto offer = [&](std::string_view mac) {
      std::string key(mac);
      if (index.contains(key)) return;  // an earlier line answers it
      // A starred line may offer several MACs; its hop is parsed once, and only if one of them
      // still lacks an answer.
      if (!hopRead) {
        hop = lineHop(line);
        hopRead = true;
      }
      if (hop.empty()) return;  // a later line may answer it
      BatmanNode n{.macAddress = key, .nextHop = std::string(hop), .tq = lineTQ(line)};
      index.emplace(std::move(key), std::move(n));
    };
    // As bestNextHopFrom matches: a best route (starred) by any MAC written anywhere in it,
    // any other line by the MAC it starts with.
    if (line.starts_with("*")) {
      // Steps by character, not by field, because the substring search in bestNextHopFrom also
      // finds a MAC glued to other text.
      for (size_t p = 0; p + kMACTextLength <= line.size(); ++p)
        if (isMACShaped(line.substr(p, kMACTextLength))) offer(line.substr(p, kMACTextLength));
    } else if (line.size() >= kMACTextLength && isMACShaped(line.substr(0, kMACTextLength))) {
      offer(line.substr(0, kMACTextLength));
    }
    return true;
  });
  return index;
}

std::vector<BatmanNode> topologyFrom(std::string_view table) {
  std::vector<BatmanNode> kept;
  forEachRouteLine(table, [&](std::string_view line) {
    // Without its star a best route has the same field positions as any other line, and both
    // compete for the single entry of their originator.
    if (line.starts_with("*")) line = trimSpace(line.substr(1));
    int64_t tq = lineTQ(line);
    auto f = splitFields(line);
    if (f.size() < 3) return true;
    std::string_view origin = cutIfSuffix(f[0]);
    std::string_view hop;
    if (auto i = closingParenField(f)) {
      size_t at = *i + 1;
      // Steps over a lone "*" and strips a glued one: "(9) * *h3_wlan0" gives h3.
      if (f[at] == "*" && at + 1 < f.size()) ++at;
      hop = f[at];
      if (hop.starts_with("*")) hop.remove_prefix(1);
      hop = cutIfSuffix(hop);
    }
    if (hop.empty() && f.size() > 3) hop = cutIfSuffix(f[3]);
    std::string next = hop == origin ? std::string("Direct") : std::string(hop);
    if (origin.empty()) return true;
    for (auto& n : kept) {
      if (n.macAddress != origin) continue;
      // Strictly less, so the earlier line keeps a tie; replacing in place preserves the order of
      // first appearance.
      if (n.tq < tq) n = BatmanNode{.macAddress = std::string(origin), .name = std::string(origin), .nextHop = next, .tq = tq};
      return true;
    }
    kept.push_back(BatmanNode{.macAddress = std::string(origin), .name = std::string(origin), .nextHop = next, .tq = tq});
    return true;
  });
  return kept;
}

void forEachARPLine(std::string_view arpTable, const std::function<bool(const ARPLine&)>& fn) {
  // One ARPLine is refilled for every call and its views point into arpTable, so fn must copy what
  // it keeps.
  ARPLine line;
  for (size_t pos = 0; pos <= arpTable.size();) {
    const size_t nl = arpTable.find('\n', pos);
    line.text = arpTable.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? arpTable.size() + 1 : nl + 1;
    line.fields = splitFields(line.text);
    if (!fn(line)) return;
  }
}

Result<std::string> resolveFromARP(std::string_view arpTable, const std::string& mac, bool mock) {
  // An empty key would match the header line and answer with its first word.
  if (!mac.empty()) {
    std::optional<std::string> ip;
    forEachARPLine(arpTable, [&](const ARPLine& line) {
      if (line.text.find(mac) == std::string_view::npos || line.fields.empty()) return true;
      ip = std::string(line.fields[0]);
      return false;
    });
    if (ip) return std::move(*ip);
  }
  if (mock) return std::string("127.0.0.1");
  return fail("mac not in arp");
}

// Address text is its own hop at TQ 255 and runs nothing, a MAC is looked up in hopIndex_, and any
// other key, such as a node name, is searched for in a copy of the table.
Result<BatmanNode> MeshWatcher::getBestNextHop(const std::string& key) const {
  if (key.empty()) return fail("empty MAC address");
  if (isIPAddressText(key)) return BatmanNode{.macAddress = key, .nextHop = key, .tq = 255};
  if (isMACShaped(key)) {
    // Every datagram asks this: answered from the reading's index, not by a pass over the table.
    std::lock_guard lk(tableMu_);
    refreshTableLocked();
    if (!table_) return fail(table_.error());
    auto it = hopIndex_.find(key);
    if (it == hopIndex_.end()) return fail(notInTopology(key));
    return it->second;
  }
  auto table = originatorTable();
  if (!table) return fail(table.error());
  return bestNextHopFrom(*table, key);
}

void MeshWatcher::refreshTableLocked() const {
  const MonoTime now = opts_.env->clock->monotonic();
  // A default tableAt_ means nothing was read yet. A tableMaxAge of zero makes the age test fail,
  // so each call reads.
  if (tableAt_ != MonoTime{} && now - tableAt_ < opts_.tableMaxAge) return;
  auto out = opts_.env->run({opts_.batctlPath, "o"}, RunOptions{.timeout = opts_.batctlTimeout}, nullptr);
  // A failure is kept like a success, so a broken batctl is not rerun for each question, and the
  // index is emptied with it so that no old route is served.
  table_ = out ? Result<std::string>(std::move(out->output)) : fail(out.error());
  hopIndex_ = table_ ? nextHopIndexFrom(*table_) : std::unordered_map<std::string, BatmanNode>{};
  // Stamped after the run: if batctl took 3 s under a limit of 1 s, a stamp from its start would
  // be stale at once and each waiting caller would run it again.
  tableAt_ = opts_.env->clock->monotonic();
}

Result<std::string> MeshWatcher::originatorTable() const {
  std::lock_guard lk(tableMu_);
  refreshTableLocked();
  return table_;
}

Result<std::vector<BatmanNode>> MeshWatcher::getTopology() const {
  if (opts_.mock) {
    return std::vector<BatmanNode>{
        {.macAddress = "mock-mac-1", .name = "Mock-Node-1", .nextHop = "mock-hop-1", .tq = 250},
        {.macAddress = "mock-mac-2", .name = "Mock-Node-2", .nextHop = "mock-hop-2", .tq = 180},
    };
  }
  // partial holds what was printed even when the run fails, and stderr is captured too, so the
  // error can quote batctl's own message.
  RunResult partial;
  auto out = opts_.env->run({opts_.batctlPath, "o"},
                        RunOptions{.capture = RunOptions::Capture::Combined, .timeout = opts_.batctlTimeout}, &partial);
  if (!out) return fail("failed to get batctl output: " + out.error().text + ", output: " + partial.output);
  return topologyFrom(out->output);
}

Result<std::vector<BatmanNode>> MeshWatcher::cachedTopology() const {
  if (opts_.mock) return getTopology();
  auto table = originatorTable();
  if (!table) return fail(table.error());
  return topologyFrom(*table);
}

std::unordered_map<std::string, std::string> arpEntriesFrom(std::string_view arpTable, size_t maxEntries) {
  std::unordered_map<std::string, std::string> out;
  bool header = true;
  forEachARPLine(arpTable, [&](const ARPLine& line) {
    if (std::exchange(header, false)) return true;
    if (out.size() >= maxEntries) return false;
    const auto& f = line.fields;
    if (f.size() < 4) return true;
    // Flags 0x2 (ATF_COM): the entry is resolved; an incomplete one carries a zero address.
    auto flags = parseGoInt(f[2]);
    if (!flags || (*flags & 0x2) == 0 || f[3] == "00:00:00:00:00:00") return true;
    out.emplace(std::string(f[0]), std::string(f[3]));
    return true;
  });
  return out;
}

std::string MeshWatcher::macOfIP(const std::string& ip) const {
  std::lock_guard lk(arpMu_);
  const MonoTime now = opts_.env->clock->monotonic();
  if (arpAt_ == MonoTime{} || now - arpAt_ >= opts_.tableMaxAge) {
    auto table = opts_.env->files.read(opts_.arpPath, 1 << 20);
    // An unreadable table becomes an empty map and the time is stamped all the same, so callers
    // get empty strings until the next reading is due.
    arpByIP_ = table ? arpEntriesFrom(*table) : std::unordered_map<std::string, std::string>{};
    arpAt_ = now;
  }
  auto it = arpByIP_.find(ip);
  return it == arpByIP_.end() ? std::string() : it->second;
}

Result<std::string> MeshWatcher::resolveMACtoIP(const std::string& mac) const {
  if (isIPAddressText(mac)) return mac;
  auto table = opts_.env->files.read(opts_.arpPath, 4 << 20);
  // Returned before mock mode is considered, so an unreadable table fails there too.
  if (!table) return fail(table.error());
  return resolveFromARP(*table, mac, opts_.mock);
}

}  // namespace velorand
