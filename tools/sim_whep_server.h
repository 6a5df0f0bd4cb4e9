// The WebRTC side of a simulated node's media server: plays the node's own streams (live test
// patterns) and the streams its agent asked it to pull, over WHEP, to a bounded number of
// viewers. A pulled stream is played from the node that holds it, over WHEP as well, found in
// the mesh's media directory or else at the address the agent named in its pull request; the
// upstream session and the test pattern both run only while someone watches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "api/http_server.h"
#include "base/error.h"
#include "webrtc/webrtc_engine.h"

namespace velorand::sim {

struct WHEPServerOptions {
  std::string label;          // burned into the own stream's picture
  std::vector<std::string> ownStreams;  // the node's own streams, each played as a test pattern
  std::string directoryFile;  // "<stream> <WHEP base URL>" lines; may be missing
  uint16_t peerWHEPPort = 0;  // for a source not in the directory: the holder's WHEP port (0: ours)
  size_t maxViewers = 8;
  Duration gatherLimit = std::chrono::seconds(5);
};

class WHEPServer {
 public:
  WHEPServer(std::shared_ptr<WebRTCEngine> engine, WHEPServerOptions opts);
  ~WHEPServer();
  WHEPServer(const WHEPServer&) = delete;
  WHEPServer& operator=(const WHEPServer&) = delete;

  // Binds all addresses at port (0: any free one).
  Result<> listen(uint16_t port);
  uint16_t port() const;
  // Serves until the stop signal.
  void serve(std::stop_token st);

  // The agent asked for stream to be pulled from source ("rtsp://host:port/stream").
  void addPull(const std::string& stream, const std::string& source);
  void removePull(const std::string& stream);

  size_t viewers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<HTTPServer> http_;
};

// The WHEP base of the node that holds stream: the directory's entry for it, else the host of
// the pull source at peerPort.
std::string upstreamBase(const std::string& directoryText, const std::string& stream, const std::string& source,
                         uint16_t peerPort);

}  // namespace velorand::sim
