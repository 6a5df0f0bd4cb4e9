// Maps request paths to handlers: exact routes match one path, prefix routes (ending in "/")
// a whole subtree with the longest prefix winning. Unclean paths ("//", ".", "..") are
// redirected to their clean form, and "/x" to "/x/" when only the subtree "/x/" exists. Each
// route says how large a body its handler reads, so that the server can refuse a larger one
// before reading it.
#pragma once

#include <string>
#include <vector>

#include "api/http_response.h"

namespace velorand {

class Router {
 public:
  // Whether a route's handler may block for long (a queue, a process, another server, a synced
  // file write); such requests run on the server's workers.
  enum class Blocking { No, Yes, OnWrite /* requests other than GET and HEAD */ };
  // A pattern ending in "/" is a prefix route; any other is exact. maxBodyBytes: the largest
  // body the handler reads (0: it reads none).
  void handle(std::string pattern, HttpHandler h, Blocking blocking = Blocking::No, size_t maxBodyBytes = 0);
  void serve(ResponseWriter& w, const IncomingRequest& r) const;
  // Whether serving r may block: it goes to a route registered as such.
  bool mayBlock(const IncomingRequest& r) const;
  // The largest body r may carry, known from its header: its route's limit; none for GET and
  // HEAD, preflights, redirects and paths without a route.
  size_t bodyLimit(const IncomingRequest& r) const;

 private:
  struct Route {
    std::string pattern;
    HttpHandler handler;
    Blocking blocking = Blocking::No;
    size_t maxBodyBytes = 0;
  };
  const Route* match(const std::string& path) const;
  bool hasExact(const std::string& pattern) const;  // a route registered with exactly this pattern
  std::vector<Route> routes_;
};

// A handler that calls op on obj, for endpoint groups registering their members; obj must
// outlive every router it is registered on.
template <class T>
HttpHandler memberHandler(T* obj, void (T::*op)(ResponseWriter&, const IncomingRequest&)) {
  return [obj, op](ResponseWriter& w, const IncomingRequest& r) { (obj->*op)(w, r); };
}

}  // namespace velorand
