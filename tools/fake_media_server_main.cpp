// velorand-fake-media: the test stand-in for a node's media server control API as a program of
// its own, so a simulated mesh on one host can give every agent a media server. It holds one
// ready stream published on the node itself, lets pulls that an agent adds come up as ready,
// and appends every request it answered to a log file (one JSON object per line) that tests
// and people can read to see what the agent asked for.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/flags.h"
#include "base/json_writer.h"
#include "testing/fake_media_server.h"

namespace {

using velorand::testing::FakeMediaServer;

constexpr std::string_view kAddPrefix = "/v3/config/paths/add/";

// Written to a temporary name and renamed, so a reader never sees a half-written port.
bool writePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << port << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string requestLine(const FakeMediaServer::Request& r) {
  velorand::JsonWriter w;
  w.beginObject()
      .field("method", r.method)
      .field("target", r.target)
      .field("contentType", r.contentType)
      .field("body", r.body)
      .endObject();
  return w.take();
}

}  // namespace

int main(int argc, char** argv) {
  std::string stream, portFile, logFile;
  bool pullsReady = true;
  velorand::FlagSet fs("velorand-fake-media");
  fs.addString("stream", &stream, "cam", "name of the ready stream the node publishes itself (empty: none)");
  fs.addString("port-file", &portFile, "", "file that receives the listening port once it listens");
  fs.addString("request-log", &logFile, "", "file that receives every answered request as one JSON line");
  fs.addBool("pulls-ready", &pullsReady, true, "paths added by the agent become ready at once");
  auto parsed = fs.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != velorand::FlagSet::Outcome::Ok) {
    if (parsed.outcome == velorand::FlagSet::Outcome::Error) std::cerr << parsed.error << "\n";
    std::cerr << fs.usage();
    return parsed.outcome == velorand::FlagSet::Outcome::Help ? 0 : 2;
  }

  // Block the stop signals before any thread starts, so only sigtimedwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  FakeMediaServer server;
  if (!stream.empty()) server.setPath({.name = stream, .ready = true, .sourceType = "rtspSession"});

  std::ofstream log;
  if (!logFile.empty()) {
    log.open(logFile, std::ios::app);
    if (!log) {
      std::cerr << "velorand-fake-media: cannot open " << logFile << "\n";
      return 1;
    }
  }
  if (!portFile.empty() && !writePortFile(portFile, server.port())) {
    std::cerr << "velorand-fake-media: cannot write " << portFile << "\n";
    return 1;
  }
  std::cerr << "velorand-fake-media: control API on " << server.url() << (stream.empty() ? "" : ", stream ")
            << stream << "\n";

  size_t logged = 0;
  const timespec tick{0, 100'000'000};
  while (true) {
    const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    auto requests = server.requests();
    for (; logged < requests.size(); ++logged) {
      const auto& r = requests[logged];
      if (log.is_open()) log << requestLine(r) << "\n" << std::flush;
      // A pull the agent asked for comes up as a real one would once its source answers.
      if (pullsReady && r.method == "POST" && r.target.starts_with(kAddPrefix))
        server.setPath({.name = r.target.substr(kAddPrefix.size()), .ready = true, .sourceType = "rtspSource"});
    }
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  server.stop();
  return 0;
}
