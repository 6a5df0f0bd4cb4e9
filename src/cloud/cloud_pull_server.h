// The check every cloud viewer's pull goes through: the stream must be held in the registry
// and must not have come from the cloud itself. Without a media bridge, serve() only logs.
#pragma once

#include "cloud/cloud_ws_publisher.h"
#include "registry/stream_registry.h"

namespace velorand {

class CloudPullServer {
 public:
  explicit CloudPullServer(StreamRegistry& registry) : registry_(registry) {}

  bool validate(const PullRequest& req) const;
  void serve(const PullRequest& req) const;

 private:
  StreamRegistry& registry_;
};

}  // namespace velorand
