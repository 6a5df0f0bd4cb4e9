#include "api/node_health.h"

#include <malloc.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace velorand {

int64_t countMeshNeighbors(std::string_view out) {
  int64_t n = 0;
  for (const std::string& line : split(out, '\n')) {
    // Counted here whatever its field count, and the continue keeps it from being counted again
    // below.
    if (line.find("_wlan0") != std::string::npos) {
      ++n;
      continue;
    }
    size_t fields = 0;
    bool inField = false;
    for (char c : line) {
      bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
      // A field is counted at its first character, so runs of blanks add nothing: "a  b" gives 2.
      if (!blank && !inField) ++fields;
      inField = !blank;
    }
    if (fields >= 4 && line.find("Originator") == std::string::npos) ++n;
  }
  return n;
}

uint64_t heapInUseBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#elif defined(__GLIBC__)
  struct mallinfo mi = ::mallinfo();
  return static_cast<uint64_t>(static_cast<unsigned>(mi.uordblks)) + static_cast<unsigned>(mi.hblkhd);
#else
  // musl's allocator keeps no statistics: the process's private writable anonymous mappings
  // (its heap, the allocator's own mappings, thread stacks) are the nearest figure, allocated
  // whether touched or not. From the mappings list rather than VmData, which user-mode
  // emulators report for themselves.
  auto maps = readFile("/proc/self/maps", 4 << 20);
  if (!maps) return 0;
  uint64_t total = 0;
  for (const std::string& line : split(*maps, '\n')) {
    // start-end perms offset dev inode [path]
    std::vector<std::string_view> f = splitFields(line);
    if (f.size() < 5 || f[1].size() < 4 || f[1][1] != 'w' || f[1][3] != 'p' || f[4] != "0") continue;
    if (f.size() > 5 && f[5] != "[heap]") continue;
    uint64_t start = 0, end = 0;
    const char* range = f[0].data();
    auto first = std::from_chars(range, range + f[0].size(), start, 16);
    if (first.ec != std::errc() || first.ptr == range + f[0].size() || *first.ptr != '-') continue;
    if (std::from_chars(first.ptr + 1, range + f[0].size(), end, 16).ec != std::errc() || end < start) continue;
    total += end - start;
  }
  return total;
#endif
}

NodeHealth probeNodeHealth(const CommandRunner& run, const std::string& batctlPath) {
  NodeHealth h;
  // ping bounds itself (-W 2); the others get a limit so a wedged tool cannot hold the answer.
  RunOptions bounded;
  bounded.timeout = std::chrono::seconds(10);
  h.internetReachable = run({"ping", "-c", "1", "-W", "2", "8.8.8.8"}, bounded, nullptr).has_value();
  h.memUsageMB = static_cast<int64_t>(heapInUseBytes() / 1048576);
  if (auto o = run({batctlPath, "o"}, bounded, nullptr)) h.meshNeighbors = countMeshNeighbors(o->output);
  if (auto d = run({"dmesg"}, bounded, nullptr)) h.radioSpiHang = d->output.find("SPI transfer timed out") != std::string::npos;
  return h;
}

}  // namespace velorand
