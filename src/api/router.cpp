#include "api/router.h"

#include "api/url_path.h"

namespace velorand {

void Router::handle(std::string pattern, HttpHandler h, Blocking blocking, size_t maxBodyBytes) {
  routes_.push_back({std::move(pattern), std::move(h), blocking, maxBodyBytes});
}

bool Router::hasExact(const std::string& pattern) const {
  for (const auto& r : routes_)
    if (r.pattern == pattern) return true;
  return false;
}

const Router::Route* Router::match(const std::string& path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool prefix = !r.pattern.empty() && r.pattern.back() == '/';
    if (!prefix) {
      if (r.pattern == path) return &r;
      continue;
    }
    if (path.rfind(r.pattern, 0) == 0 && (best == nullptr || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

bool Router::mayBlock(const IncomingRequest& r) const {
  // Preflights are answered before any route, and unclean paths only get a redirect.
  if (r.msg.method() == http::verb::options || r.path == "*" || cleanPath(r.path) != r.path) return false;
  const Route* route = match(r.path);
  if (route == nullptr) return false;
  const bool reads = r.msg.method() == http::verb::get || r.msg.method() == http::verb::head;
  return route->blocking == Blocking::Yes || (route->blocking == Blocking::OnWrite && !reads);
}

size_t Router::bodyLimit(const IncomingRequest& r) const {
  const auto m = r.msg.method();
  if (m == http::verb::get || m == http::verb::head || m == http::verb::options) return 0;
  if (r.path == "*" || cleanPath(r.path) != r.path) return 0;
  const Route* route = match(r.path);
  return route == nullptr ? 0 : route->maxBodyBytes;
}

void Router::serve(ResponseWriter& w, const IncomingRequest& r) const {
  auto withQuery = [&](std::string p) {
    p = escapePath(p);
    if (!r.rawQuery.empty()) p += "?" + r.rawQuery;
    return p;
  };
  if (r.path != "*") {
    std::string clean = cleanPath(r.path);
    // "/whip" -> "/whip/" when only the subtree is registered.
    if (clean.back() != '/' && !hasExact(clean) && hasExact(clean + "/")) {
      httpRedirect(w, r, withQuery(clean + "/"), 301);
      return;
    }
    if (clean != r.path) {
      httpRedirect(w, r, withQuery(clean), 301);
      return;
    }
  }
  if (const Route* route = match(r.path)) {
    route->handler(w, r);
    return;
  }
  httpError(w, "404 page not found", 404);
}

}  // namespace velorand
