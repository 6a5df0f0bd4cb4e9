#include "api/camera_finder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "base/files.h"
#include "base/fd.h"
#include "base/gotext.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/strings.h"
#include "mesh/mesh_watcher.h"

namespace velorand {

const std::vector<std::string> kGoProOUIs = {"d4:32:60", "ac:04:aa", "04:41:69", "04:57:47", "24:74:f7",
                                             "d4:d9:19", "d8:96:85", "f4:dd:9e", "d6:32:60"};

namespace {

// "host" or "[v6]" for URLs and dial targets.
std::string hostPart(const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip; }

std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

struct Candidates {
  std::vector<std::string> list;
  std::unordered_set<std::string> taken;
  void add(const std::string& ip) {
    if (ip.empty() || taken.count(ip)) return;
    // Only address literals: a lease entry is no place to take a host name or a URL from.
    if (!isIPAddressText(ip)) {
      logf("[CAMERA] Ignoring candidate that is not an IP address: {}", quote(ip));
      return;
    }
    taken.insert(ip);
    list.push_back(ip);
  }
};

}  // namespace

std::vector<std::string> CameraFinder::findCameraIPs(const std::string& brand) const {
  logf("[CAMERA] Searching for brand: {}", brand);
  Candidates c;
  logLine("[CAMERA] Scanning /proc/net/arp active entries first...");
  if (auto arp = opts_.env->files.read(opts_.arpPath, kMaxSmallFileBytes)) {
    if (brand == "GoPro") {
      forEachARPLine(*arp, [&](const ARPLine& line) {
        const auto& f = line.fields;
        if (f.size() < 4) return true;
        const std::string ip(f[0]);
        std::string mac = toLower(f[3]);
        for (const auto& oui : kGoProOUIs)
          if (mac.starts_with(oui)) {
            logf("[CAMERA] Found GoPro candidate in ARP: {} (IP: {})", mac, ip);
            c.add(ip);
          }
        return true;
      });
    }
  }
  logLine("[CAMERA] Fallback to DHCP leases...");
  std::optional<std::string> leases;
  for (const auto& p : opts_.leasePaths) {
    if (auto r = opts_.env->files.read(p, kMaxSmallFileBytes)) {
      leases = std::move(*r);
      break;
    }
  }
  if (leases) {
    const std::string brandLower = toLower(brand);
    for (const std::string& line : split(*leases, '\n')) {
      auto f = splitFieldsCopy(line);
      if (f.size() < 4) continue;
      std::string mac = toLower(f[1]);
      const std::string& ip = f[2];
      std::string host = toLower(f[3]);
      if (host.find(brandLower) != std::string::npos) {
        logf("[CAMERA] Found brand {} in leases by hostname: {} (IP: {})", brand, host, ip);
        c.add(ip);
      }
      if (brand != "GoPro") continue;
      for (const auto& oui : kGoProOUIs)
        if (mac.starts_with(oui)) {
          logf("[CAMERA] Found GoPro candidate in leases by MAC OUI {}: {} (IP: {})", oui, mac, ip);
          c.add(ip);
        }
      if (host.size() == 14 && host[0] == 'c') {
        logf("[CAMERA] Found GoPro candidate in leases by serial pattern: {} (IP: {})", host, ip);
        c.add(ip);
      }
    }
  }
  logf("[CAMERA] Candidate IPs for {}: {}", brand, listText(c.list));
  return c.list;
}

std::string CameraFinder::goproStateURL(const std::string& ip) const {
  return "http://" + hostPart(ip) + ":" + std::to_string(opts_.goproPort) + "/gopro/camera/state";
}

std::string CameraFinder::commandURL(const std::string& brand, const std::string& ip, const std::string& shutter) const {
  std::string web = hostPart(ip) + (opts_.webPort == 80 ? "" : ":" + std::to_string(opts_.webPort));
  if (brand == "GoPro")
    return "http://" + hostPart(ip) + ":" + std::to_string(opts_.goproPort) + "/gopro/camera/shutter/" + shutter;
  if (brand == "DJI") return "http://" + web + "/dji/camera/shutter/" + shutter;
  if (brand == "Insta360") return "http://" + web + "/insta360/camera/shutter/" + shutter;
  if (brand == "RunCam") return "http://" + web + "/runcam/camera/shutter/" + shutter;
  return "";
}

bool CameraFinder::verifyCameraActive(const std::string& ip, const std::string& brand, std::stop_token st) const {
  if (ip.empty()) return false;
  logf("[CAMERA] Verifying if {} is active on IP {}...", brand, ip);
  if (brand == "GoPro") {
    HTTPClient client(HTTPClientOptions{.timeout = opts_.checkTimeout, .maxBody = 64 << 10});
    auto r = client.get(goproStateURL(ip), st);
    if (!r) {
      logf("[CAMERA] GoPro active check failed on {}: {}", goproStateURL(ip), r.error().text);
      return false;
    }
    logf("[CAMERA] GoPro response received. Status: {}", r->status);
    return r->status == 200;
  }
  if (auto r = tcpConnectCheck(ip, opts_.webPort, opts_.checkTimeout); !r) {
    logf("[CAMERA] TCP connection check failed for {} on port {}: {}", ip, opts_.webPort, r.error().text);
    return false;
  }
  logf("[CAMERA] TCP check passed on {} port {}", ip, opts_.webPort);
  return true;
}

std::optional<std::string> CameraFinder::findActiveCamera(const std::string& brand, std::stop_token st) const {
  for (const auto& ip : findCameraIPs(brand)) {
    if (st.stop_requested()) break;
    if (verifyCameraActive(ip, brand, st)) return ip;
  }
  return std::nullopt;
}

std::optional<int64_t> CameraFinder::goproBatteryPct(const std::string& ip, std::stop_token st) const {
  HTTPClient client(HTTPClientOptions{.timeout = opts_.checkTimeout, .maxBody = 1 << 20});
  auto r = client.get(goproStateURL(ip), st);
  if (!r || r->bodyTruncated) return std::nullopt;
  auto v = parseJSON(r->body);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* status = v->get_object().if_contains("status");
  if (!status || !status->is_object()) return std::nullopt;
  const auto* pct = status->get_object().if_contains("70");
  if (!pct || !pct->is_number()) return std::nullopt;
  double d = pct->to_number<double>();
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);  // truncated toward zero
}

Result<HTTPResponse> CameraFinder::relayCommand(const std::string& url, std::stop_token st) const {
  // The answer's body is of no interest; keep only a little of it.
  HTTPClient client(HTTPClientOptions{.timeout = opts_.commandTimeout, .maxBody = 4096});
  return client.get(url, st);
}

Result<> tcpConnectCheck(const std::string& host, uint16_t port, Duration timeout) {
  const std::string target = hostPart(host) + ":" + std::to_string(port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return fail("dial tcp " + target + ": invalid address");
  }
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("dial tcp " + target + ": socket: " + errnoText(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return fail("dial tcp " + target + ": connect: " + errnoText(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    int n;
    do n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max())));
    while (n < 0 && errno == EINTR);
    if (n == 0) return fail("dial tcp " + target + ": i/o timeout");
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (n < 0) err = errno;
    if (err != 0) return fail("dial tcp " + target + ": connect: " + errnoText(err));
  }
  return {};
}

}  // namespace velorand
