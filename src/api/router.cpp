#include "api/router.h"

namespace velorand {

std::string cleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withRoot = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanSlashPath(withRoot);
  if (withRoot.back() == '/' && np != "/") np += '/';
  return np;
}

void Router::handle(std::string pattern, HttpHandler h, Blocking blocking) {
  routes_.push_back({std::move(pattern), std::move(h), blocking});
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
  return route->blocking == Blocking::yes || (route->blocking == Blocking::onWrite && !reads);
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
