// The cloud egress for the life of the process: the producer identity, the mesh-cloud CoT
// bridge, and one signalling connection after another (join, pull path, election loop, watch
// for loss, close, back off, reconnect) until the process's stop signal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "cloud/mesh_tuning.h"
#include "cloud/cloud_egress.h"
#include "cloud/cloud_pull_server.h"
#include "cloud/cloud_ws_publisher.h"
#include "cot/cot_mesh_bridge.h"
#include "registry/stream_registry.h"

namespace velorand {

// Pulls a stream to this node's media server and returns when it is ready or a limit passed.
using PrepareStreamHook = std::function<void(const std::string& streamID)>;

// Sets up media for cloud viewers on a fresh connection (installing its own pull and signal
// handlers on the client) and answers true, or answers false when no media source is
// configured; the connection then only validates and logs pulls.
using MediaPathInstaller = std::function<bool(const std::shared_ptr<CloudWSPublisher>& client,
                                              std::shared_ptr<CloudPullServer> pull,
                                              std::stop_token processStop, const PrepareStreamHook& prepare)>;

struct CloudEgressOptions {
  // The machine for every part below: runCloudEgress hands it to the probe, the signalling
  // connection and the CoT bridge in place of theirs. Its clock also drives the election loop.
  const Env* env = &Env::system();
  GatewayProbeConfig probe;    // the batctl path comes from the start-up options
  CloudWSOptions ws;
  std::string producerKeyPath;  // empty: defaultProducerKeyPath()
  CotMeshBridgeOptions cot;
  MediaPathInstaller media;
  Duration joinLimit = std::chrono::seconds(15);
  Duration joinRetryWait = std::chrono::seconds(10);
  Duration reconnectWait = std::chrono::seconds(5);
  Duration watchInterval = std::chrono::seconds(15);
};

// What the egress serves and where: the shared records (which outlive it), the signalling
// endpoint and network, and which of its two parts run.
struct CloudEgressDeps {
  StreamRegistry& registry;
  std::string wsURL;
  std::string network;
  std::string password;
  MeshTuning tuning;
  PrepareStreamHook prepare;  // handed to the media installer; may be empty
  bool videoEgress = false;
  bool cotBridge = false;
};

// Runs until stop fires; call it on a thread of its own when the video or the CoT switch is on.
void runCloudEgress(std::stop_token stop, const CloudEgressDeps& deps, const CloudEgressOptions& opts = {});

}  // namespace velorand
