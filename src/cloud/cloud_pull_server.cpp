/*
 * Settles whether a viewer's pull is acceptable by looking its stream up in the registry, and
 * leaves one log line for either outcome when it comes through serve(); no media moves.
 */
#include "cloud/cloud_pull_server.h"

#include "base/gotext.h"
#include "base/log.h"

namespace velorand {

bool CloudPullServer::validate(const PullRequest& req) const {
  auto s = registry_.get(req.streamID);
  if (!s) {
    logf("[CloudPull] ignoring pull for stream we do not hold: {} (from {})", quote(req.streamID), req.requesterID);
    return false;
  }
  // An unknown stream has already returned, so s can be dereferenced.
  if (s->cloudOrigin) {
    logf("[CloudPull] refusing to serve cloud-origin stream {} back to cloud (echo guard)", quote(req.streamID));
    return false;
  }
  return true;
}

void CloudPullServer::serve(const PullRequest& req) const {
  if (validate(req))
    logf("[CloudPull] viewer {} pulled {} — validated (no media bridge configured)", req.requesterID,
         quote(req.streamID));
}

}  // namespace velorand
