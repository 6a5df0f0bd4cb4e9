/*
 * Answers cloud viewers' pull requests: serve lets validate decide and logs an accepted request,
 * while validate itself logs the reason for a refusal.
 */
#include "cloud/cloud_pull_server.h"

#include "base/gotext.h"
#include "base/log.h"

namespace velorand {

bool CloudPullServer::validate(const PullRequest& req) const {
  auto s = registry_.get(req.streamId);
  if (!s) {
    logf("[CloudPull] ignoring pull for stream we do not hold: {} (from {})", quote(req.streamId), req.requesterId);
    return false;
  }
  // Being in the registry is not enough: a cloud-origin stream would loop back to its source.
  if (s->cloudOrigin) {
    logf("[CloudPull] refusing to serve cloud-origin stream {} back to cloud (echo guard)", quote(req.streamId));
    return false;
  }
  return true;
}

void CloudPullServer::serve(const PullRequest& req) const {
  if (validate(req))
    logf("[CloudPull] viewer {} pulled {} — validated (no media bridge configured)", req.requesterId,
         quote(req.streamId));
}

}  // namespace velorand
