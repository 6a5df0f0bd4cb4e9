// The check every cloud viewer's pull goes through: the stream must be held in the registry
// and must not have come from the cloud itself. Without a media bridge, Serve only logs.
#pragma once

#include <string>

#include "cloud/cloud_ws_publisher.h"
#include "registry/stream_registry.h"

namespace velorand {

class CloudPullServer {
 public:
  CloudPullServer(StreamRegistry& registry, std::string whepBase)
      : registry_(registry), whepBase_(std::move(whepBase)) {}

  bool Validate(const PullRequest& req) const;
  void Serve(const PullRequest& req) const;
  const std::string& whepBase() const { return whepBase_; }

 private:
  StreamRegistry& registry_;
  std::string whepBase_;
};

}  // namespace velorand
