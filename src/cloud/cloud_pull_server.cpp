#include "cloud/cloud_pull_server.h"

#include "base/gotext.h"
#include "base/log.h"

namespace velorand {

bool CloudPullServer::Validate(const PullRequest& req) const {
  auto s = registry_.get(req.StreamID);
  if (!s) {
    logf("[CloudPull] ignoring pull for stream we do not hold: {} (from {})", quote(req.StreamID), req.RequesterID);
    return false;
  }
  if (s->cloudOrigin) {
    logf("[CloudPull] refusing to serve cloud-origin stream {} back to cloud (echo guard)", quote(req.StreamID));
    return false;
  }
  return true;
}

void CloudPullServer::Serve(const PullRequest& req) const {
  if (Validate(req))
    logf("[CloudPull] viewer {} pulled {} — validated (no media bridge configured)", req.RequesterID,
         quote(req.StreamID));
}

}  // namespace velorand
