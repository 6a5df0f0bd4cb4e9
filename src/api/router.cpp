/*
 * Decides from a request's path and method whether it gets a redirect, a 404, a 405 or a handler.
 * serve works that out in order and writes the answer. The query methods reach the same table
 * through match without running a handler, so a server can ask about body size, blocking and state
 * changes beforehand. Method sets are bit masks indexed by position in kVerbs. Routes are
 * registered through handle first, since the lookups hand out pointers into the table.
 */
#include "api/router.h"

#include <iterator>

#include "api/url_path.h"

namespace velorand {

namespace {
bool reads(http::verb m) { return m == http::verb::get || m == http::verb::head; }

// The methods a route may list, in the order an Allow header names them.
constexpr http::verb kVerbs[] = {http::verb::get,   http::verb::head,  http::verb::post,
                                 http::verb::put,   http::verb::patch, http::verb::delete_};
// A method outside kVerbs yields 0, so a route built with only() never takes it.
unsigned bitOf(http::verb m) {
  for (unsigned i = 0; i < std::size(kVerbs); ++i)
    if (kVerbs[i] == m) return 1u << i;
  return 0;
}
unsigned bitsOf(std::initializer_list<http::verb> verbs) {
  unsigned bits = 0;
  for (auto m : verbs) bits |= bitOf(m);
  return bits;
}
}  // namespace

// For only({GET}, {POST}) the reads become 1 | 2 = 3 and the writes 4; DELETE is bit 32, which
// misses both masks and is refused.
RouteMethods RouteMethods::only(std::initializer_list<http::verb> reads, std::initializer_list<http::verb> writes) {
  unsigned r = bitsOf(reads);
  if (r & bitOf(http::verb::get)) r |= bitOf(http::verb::head);
  return RouteMethods(false, false, r, bitsOf(writes));
}

bool RouteMethods::takes(http::verb m) const { return any_ || ((reads_ | writes_) & bitOf(m)) != 0; }

bool RouteMethods::changesState(http::verb m) const {
  if (m == http::verb::options) return false;  // preflights are answered before any route
  return anyChanges_ ? !reads(m) : (writes_ & bitOf(m)) != 0;
}

std::string RouteMethods::allowHeader() const {
  if (any_) return "";
  std::string out;
  for (auto m : kVerbs) {
    if (((reads_ | writes_) & bitOf(m)) == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::string(http::to_string(m));
  }
  return out;
}

// Appending may move the vector's elements, so pointers obtained earlier from match or methodsFor
// must not be kept across a call.
void Router::handle(std::string pattern, HTTPHandler h, Blocking blocking, size_t maxBodyBytes, RouteMethods methods) {
  routes_.push_back({std::move(pattern), std::move(h), blocking, maxBodyBytes, std::move(methods)});
}

bool Router::hasExact(const std::string& pattern) const {
  for (const auto& r : routes_)
    if (r.pattern == pattern) return true;
  return false;
}

// An exact pattern returns at once, whatever the registration order. Among prefixes the strict
// size comparison keeps the earlier of two equal patterns.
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

// Mirrors the redirect conditions of serve; a change to one needs the same change in the other, or
// the answers of mayBlock and methodsFor stop matching what serve does.
const Router::Route* Router::routeFor(const IncomingRequest& r) const {
  if (r.path != "*") {
    const std::string clean = cleanPath(r.path);
    if (clean != r.path) return nullptr;  // a redirect to the clean path
    if (clean.back() != '/' && !hasExact(clean) && hasExact(clean + "/")) return nullptr;  // to the subtree
  }
  return match(r.path);
}

const RouteMethods* Router::methodsFor(const IncomingRequest& r) const {
  const Route* route = routeFor(r);
  return route == nullptr ? nullptr : &route->methods;
}

bool Router::mayBlock(const IncomingRequest& r) const {
  // Preflights are answered before any route, unclean paths only get a redirect, and a method
  // the route does not take only its refusal.
  if (r.msg.method() == http::verb::options) return false;
  const Route* route = routeFor(r);
  if (route == nullptr || !route->methods.takes(r.msg.method())) return false;
  return route->blocking == Blocking::Yes || (route->blocking == Blocking::OnWrite && !reads(r.msg.method()));
}

size_t Router::bodyLimit(const IncomingRequest& r) const {
  const auto m = r.msg.method();
  if (m == http::verb::get || m == http::verb::head || m == http::verb::options) return 0;
  if (r.path == "*" || cleanPath(r.path) != r.path) return 0;
  const Route* route = match(r.path);
  return route == nullptr ? 0 : route->maxBodyBytes;
}

void Router::serve(ResponseWriter& w, const IncomingRequest& r) const {
  // The path is escaped again for the Location header, while the query is still in its raw form
  // and is appended untouched.
  auto withQuery = [&](std::string p) {
    p = escapePath(p);
    if (!r.rawQuery.empty()) p += "?" + r.rawQuery;
    return p;
  };
  if (r.path != "*") {
    std::string clean = cleanPath(r.path);
    // "/whip" -> "/whip/" when only the subtree is registered.
    if (clean.back() != '/' && !hasExact(clean) && hasExact(clean + "/")) {
      // Testing the subtree before the unclean path lets "//whip" reach "/whip/" in one redirect
      // instead of two.
      httpRedirect(w, r, withQuery(clean + "/"), 301);
      return;
    }
    if (clean != r.path) {
      httpRedirect(w, r, withQuery(clean), 301);
      return;
    }
  }
  if (const Route* route = match(r.path)) {
    if (!route->methods.takes(r.msg.method())) {
      w.header().set(http::field::allow, route->methods.allowHeader());
      return httpError(w, "Method not allowed", 405);
    }
    route->handler(w, r);
    return;
  }
  httpError(w, "404 page not found", 404);
}

}  // namespace velorand
