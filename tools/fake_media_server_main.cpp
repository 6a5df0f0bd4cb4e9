// velorand-fake-media: the test stand-in for a node's media server as a program of its own, so
// a simulated mesh on one host can give every agent a media server. Its control API holds the
// ready streams published on the node itself, lets pulls that an agent adds come up as ready,
// and appends every request it answered to a log file (one JSON object per line) that tests
// and people can read to see what the agent asked for. Where the WebRTC layer is built (and
// unless -no-whep), its WHEP listener plays each own stream as a live test picture and each
// pulled stream from the node that holds it. With -no-whep it only lists streams: no video is
// ever encoded and the WebRTC engine is never loaded, so a big simulated mesh can give most of
// its nodes a stand-in that costs next to nothing.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/flags.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/threads.h"
#include "testing/fake_media_server.h"
#ifdef VELORAND_HAVE_WEBRTC
#include "sim_whep_server.h"
#endif

namespace {

using velorand::testing::FakeMediaServer;

constexpr std::string_view kAddPrefix = "/v3/config/paths/add/";
constexpr std::string_view kDeletePrefix = "/v3/config/paths/delete/";

#ifdef VELORAND_HAVE_WEBRTC
// The "source" of an add request's JSON body; empty when there is none.
std::string pullSource(const std::string& body) {
  auto v = velorand::parseJSONObject(body);
  return v ? velorand::exactString(*v, "source") : std::string();
}
#endif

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
  velorand::JSONWriter w;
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
  std::string stream, portFile, logFile, label, whepPortFile, directory;
  int64_t whepPort = 0, peerWHEPPort = 0, maxViewers = 8;
  bool pullsReady = true, noWHEP = false;
  velorand::FlagSet fs("velorand-fake-media");
  fs.addString("stream", &stream, "cam",
               "names of the ready streams the node publishes itself, comma-separated (empty: none)");
  fs.addBool("no-whep", &noWHEP, false, "no WHEP listener: streams are listed, never played (no video encoded)");
  fs.addString("port-file", &portFile, "", "file that receives the listening port once it listens");
  fs.addString("request-log", &logFile, "", "file that receives every answered request as one JSON line");
  fs.addBool("pulls-ready", &pullsReady, true, "paths added by the agent become ready at once");
  fs.addString("name", &label, "", "text burned into the own stream's picture (default: the stream name)");
  fs.addInt("whep-port", &whepPort, 0, "port of the WHEP listener (0: any free port)");
  fs.addString("whep-port-file", &whepPortFile, "", "file that receives the WHEP listener's port once it listens");
  fs.addString("directory", &directory, "",
               "file of \"<stream> <WHEP base URL>\" lines telling where pulled streams are played");
  fs.addInt("peer-whep-port", &peerWHEPPort, 0, "WHEP port of a holder missing from the directory (0: ours)");
  fs.addInt("max-viewers", &maxViewers, 8, "viewers played to at once, over all streams");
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

  // GStreamer's and the HTTP server's threads get the project's small stacks as well.
  if (auto r = velorand::setDefaultThreadStack(); !r) std::cerr << "velorand-fake-media: " << r.error().text << "\n";

  FakeMediaServer server;
  std::vector<std::string> ownStreams;
  for (const auto& name : velorand::split(stream, ','))
    if (!name.empty()) ownStreams.emplace_back(name);
  for (const auto& name : ownStreams) server.setPath({.name = name, .ready = true, .sourceType = "rtspSession"});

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

  // Without the WebRTC layer the stand-in has no WHEP listener, and says so in its port file.
  int listeningWHEPPort = 0;
#ifdef VELORAND_HAVE_WEBRTC
  std::unique_ptr<velorand::sim::WHEPServer> whep;
  velorand::Thread whepThread;
  if (whepPort < 0 || whepPort > 65535 || peerWHEPPort < 0 || peerWHEPPort > 65535 || maxViewers < 1) {
    std::cerr << "velorand-fake-media: a port or the viewer limit is out of range\n";
    return 2;
  }
  if (noWHEP) {
    std::cerr << "velorand-fake-media: no WHEP listener (-no-whep)\n";
  } else if (auto engine = velorand::WebRTCEngine::create(); !engine) {
    std::cerr << "velorand-fake-media: no WHEP: " << engine.error().text << "\n";
  } else {
    whep = std::make_unique<velorand::sim::WHEPServer>(
        *engine, velorand::sim::WHEPServerOptions{.label = label.empty() ? stream : label,
                                                  .ownStreams = ownStreams,
                                                  .directoryFile = directory,
                                                  .peerWHEPPort = static_cast<uint16_t>(peerWHEPPort),
                                                  .maxViewers = static_cast<size_t>(maxViewers)});
    if (auto r = whep->listen(static_cast<uint16_t>(whepPort)); !r) {
      std::cerr << "velorand-fake-media: WHEP listener: " << r.error().text << "\n";
      return 1;
    }
    auto t = velorand::Thread::start("whep", [w = whep.get()](std::stop_token st) { w->serve(st); });
    if (!t) {
      std::cerr << "velorand-fake-media: " << t.error().text << "\n";
      return 1;
    }
    whepThread = std::move(*t);
    listeningWHEPPort = whep->port();
    std::cerr << "velorand-fake-media: WHEP on port " << listeningWHEPPort << "\n";
  }
#endif
  if (!whepPortFile.empty() && !writePortFile(whepPortFile, listeningWHEPPort)) {
    std::cerr << "velorand-fake-media: cannot write " << whepPortFile << "\n";
    return 1;
  }

  size_t logged = 0;
  const timespec tick{0, 100'000'000};
  while (true) {
    const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    auto requests = server.requests();
    for (; logged < requests.size(); ++logged) {
      const auto& r = requests[logged];
      if (log.is_open()) log << requestLine(r) << "\n" << std::flush;
      // A pull the agent asked for comes up as a real one would once its source answers.
      if (r.method == "POST" && r.target.starts_with(kAddPrefix)) {
        const std::string name = r.target.substr(kAddPrefix.size());
        if (pullsReady) server.setPath({.name = name, .ready = true, .sourceType = "rtspSource"});
#ifdef VELORAND_HAVE_WEBRTC
        if (whep) whep->addPull(name, pullSource(r.body));
#endif
      }
#ifdef VELORAND_HAVE_WEBRTC
      if (whep && r.method == "DELETE" && r.target.starts_with(kDeletePrefix))
        whep->removePull(r.target.substr(kDeletePrefix.size()));
#endif
    }
    if (sig == SIGINT || sig == SIGTERM) break;
  }
#ifdef VELORAND_HAVE_WEBRTC
  whepThread = velorand::Thread();  // stops and joins the listener before the server goes
  whep.reset();
#endif
  server.stop();
  return 0;
}
