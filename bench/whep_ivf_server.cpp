// velorand-bench-whep: the media server's WHEP side for the cloud viewer benchmark. Every POST
// to /<stream>/whep is answered (candidates in the answer) with a connection that sends one
// shared track: a VP8 IVF file played in a loop at the rate its header names, so the gateway
// under test forwards exactly the picture size, frame rate and bitrate the file was made with,
// and this process spends nothing on encoding.
//   velorand-bench-whep -ivf FILE -port-file FILE
#include <signal.h>

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "api/http_response.h"
#include "api/http_server.h"
#include "base/flags.h"
#include "base/threads.h"
#include "webrtc/ivf_track.h"
#include "webrtc/peer_connection.h"

namespace {

using namespace velorand;

// Shared by the HTTP handlers and the connection callbacks. serve negotiates one viewer per POST
// and records it, drop takes it out again, and every connection sends the same track. mu guards
// viewers and next; engine and track are set before the server listens and not changed afterwards,
// so they are read without it.
struct Server {
  std::shared_ptr<WebRTCEngine> engine;
  std::shared_ptr<RTPTrack> track;
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<PeerConnection>> viewers;
  uint64_t next = 1;

  // An unknown id is a no-op, so a state report and the shutdown loop may both drop the same
  // viewer. The local pointer keeps the connection alive past the erase, so close runs with mu
  // released and cannot hold up other requests.
  void drop(uint64_t id) {
    std::shared_ptr<PeerConnection> pc;
    {
      std::lock_guard l(mu);
      auto it = viewers.find(id);
      if (it == viewers.end()) return;
      pc = it->second;
      viewers.erase(it);
    }
    pc->close();
  }

  void serve(ResponseWriter& w, const IncomingRequest& r, std::stop_token stop) {
    if (r.msg.method() != http::verb::post || !r.path.ends_with("/whep")) return httpError(w, "not found", 404);
    auto created = PeerConnection::create(engine, PeerConnectionConfig{.silenceLimit = std::chrono::seconds(20)});
    if (!created) return httpError(w, created.error().text, 500);
    std::shared_ptr<PeerConnection> pc = std::move(*created);
    uint64_t id;
    {
      std::lock_guard l(mu);
      id = next++;
      // Recorded before negotiation, so shutdown can find a half-made connection; from here on a
      // failure has to go through drop.
      viewers[id] = pc;
    }
    // The lambda gives every negotiation step one shared failure exit below. The order matters:
    // the track is added and the offer applied before the answer is created from them.
    auto answer = [&]() -> Result<std::string> {
      if (auto a = pc->addTrack(track); !a) return fail(a.error());
      if (auto a = pc->setRemoteDescription("offer", r.msg.body()); !a) return fail(a.error());
      auto sdp = pc->createAnswer();
      if (!sdp) return fail(sdp.error());
      if (auto a = pc->setLocalDescription("answer", *sdp); !a) return fail(a.error());
      (void)pc->waitGatheringComplete(stop, std::chrono::seconds(5));
      // Read back after the wait instead of returning sdp, which was created before gathering and
      // so lacks the candidates.
      return pc->localDescription();
    }();
    if (!answer) {
      drop(id);
      return httpError(w, answer.error().text, 400);
    }
    pc->setOnConnectionState([this, id](const std::string& s) {
      // Posted rather than called here, because drop closes the very connection that is reporting
      // its state.
      if (s == "failed" || s == "closed" || s == "disconnected") engine->post([this, id] { drop(id); });
    });
    w.header().set(http::field::content_type, "application/sdp");
    // Viewer 3 of /cam/whep gets /cam/whep/3.
    w.header().set(http::field::location, fmt::format("{}/{}", r.path, id));
    w.writeHeader(201);
    w.write(*answer);
  }
};

// The rename puts the finished file in place at once, so a reader polling for path never sees it
// empty or half written.
bool writePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!(out << port << "\n") || !out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ivf, portFile;
  FlagSet fs("velorand-bench-whep");
  fs.addString("ivf", &ivf, "", "VP8 IVF file played to every viewer, in a loop");
  fs.addString("port-file", &portFile, "", "file that receives the listening port");
  auto parsed = fs.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != FlagSet::Outcome::Ok || ivf.empty()) {
    std::cerr << parsed.error << "\n" << fs.usage();
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread is started: new threads inherit the mask, so both signals stay
  // pending for sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto engine = WebRTCEngine::create();
  if (!engine) {
    std::cerr << "velorand-bench-whep: " << engine.error().text << "\n";
    return 1;
  }
  std::stop_source stop;
  auto looping = createLoopingIVFTrack(*engine, stop.get_token(), ivf, "video");
  if (!looping) {
    std::cerr << "velorand-bench-whep: " << looping.error().text << "\n";
    return 1;
  }
  auto server = std::make_shared<Server>();
  server->engine = *engine;
  server->track = (*looping)->track();
  HTTPServer http([server, token = stop.get_token()](ResponseWriter& w, const IncomingRequest& r) {
    server->serve(w, r, token);
  }, nullptr, HTTPServerOptions{.maxBlockingRequests = 64, .maxBlockingRequestsPerClient = 64});
  // Port 0 lets the system pick a free port, so the port file can only be written after this.
  if (auto r = http.listen(0); !r) {
    std::cerr << "velorand-bench-whep: " << r.error().text << "\n";
    return 1;
  }
  if (!portFile.empty() && !writePortFile(portFile, http.port())) {
    std::cerr << "velorand-bench-whep: cannot write " << portFile << "\n";
    return 1;
  }
  auto thread = Thread::start("whep", [&http](std::stop_token st) { http.run(st); });
  if (!thread) {
    std::cerr << "velorand-bench-whep: " << thread.error().text << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  stop.request_stop();
  *thread = Thread();
  // Ids are copied first because drop locks mu itself and erases from the map being walked.
  std::vector<uint64_t> ids;
  {
    std::lock_guard l(server->mu);
    for (const auto& [id, pc] : server->viewers) ids.push_back(id);
  }
  for (auto id : ids) server->drop(id);
  (*looping)->stop();
  return 0;
}
