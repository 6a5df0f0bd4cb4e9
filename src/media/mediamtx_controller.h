// The agent's client of the local media server's control API: list paths, make the server
// pull a remote node's RTSP stream, delete paths, wait for a path to come up, and two
// background loops — a reaper for pulled paths whose pull never comes up, and a health check
// that notes in the audit log when the API stops answering. Only transport failures are
// failures: any HTTP answer counts as done, and callers see refusals later in the path list.
#pragma once

#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"

namespace velorand {

class AuditBuffer;

// One path as the server lists it.
struct PathInfo {
  std::string name;
  bool ready = false;
  std::string sourceType;  // "rtspSource" marks a path pulled from another server; empty without a source

  bool operator==(const PathInfo&) const = default;
};

// Anything that can list paths; waitPathReady works on this so it can run without a server.
class PathInfoLister {
 public:
  virtual ~PathInfoLister() = default;
  virtual Result<std::vector<PathInfo>> listPathInfos() const = 0;
};

struct MediaMTXControllerOptions {
  std::string apiURL = "http://127.0.0.1:9997";
  Duration timeout = std::chrono::seconds(5);  // whole-request limit of every call
  const Env* env = &Env::system();             // its clock ages paths; findings go to its audit log
};

class MediaMTXController : public PathInfoLister {
 public:
  explicit MediaMTXController(MediaMTXControllerOptions opts = {});

  Result<std::vector<PathInfo>> listPathInfos() const override;
  // Names of ready paths published on this node (not pulled from another server).
  Result<std::vector<std::string>> listPaths() const;
  Result<> addPath(const std::string& name, const std::string& sourceURL) const;
  Result<> deletePath(const std::string& name) const;

  // Loops for the life of the process; each returns when st fires.
  void runPathReaper(std::stop_token st, Duration interval, Duration grace) const;
  void runHealthCheck(std::stop_token st, Duration interval) const;

  const std::string& apiURL() const { return opts_.apiURL; }

 private:
  Result<std::vector<PathInfo>> listPathInfos(std::stop_token st) const;

  MediaMTXControllerOptions opts_;
  HTTPClient client_;
};

// Decodes the server's path list answer.
Result<std::vector<PathInfo>> decodePathList(std::string_view body);

// Polls lister until the path is listed ready (true) or timeout has passed (false). Lists at
// least once; the stop signal ends the wait early with false.
bool waitPathReady(const PathInfoLister& lister, const std::string& name, Duration timeout, Duration poll,
                   std::stop_token st = {});

// When the reaper first saw each pulled path not ready (monotonic clock).
using ReaperMemory = std::unordered_map<std::string, MonoTime>;

// Names of pulled paths that have stayed not ready for at least grace, in list order; updates memory.
std::vector<std::string> reapStalePaths(const std::vector<PathInfo>& paths, ReaperMemory& memory, MonoTime now,
                                        Duration grace);

}  // namespace velorand
