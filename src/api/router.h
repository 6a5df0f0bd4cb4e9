// Maps request paths to handlers: exact routes match one path, prefix routes (ending in "/")
// a whole subtree with the longest prefix winning. Unclean paths ("//", ".", "..") are
// redirected to their clean form, and "/x" to "/x/" when only the subtree "/x/" exists. Each
// route says how large a body its handler reads, so that the server can refuse a larger one
// before reading it, and which methods it takes and which of those change the node's state, so
// that other methods are refused before the handler runs and the server can guard the ones
// that change something.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "api/http_response.h"

namespace velorand {

// The methods a route takes and which of them change the node's state. GET brings HEAD along.
class RouteMethods {
 public:
  // Any method, and none changes anything: a route that only reads.
  static RouteMethods readOnly() { return RouteMethods(true, false, 0, 0); }
  // Any method, and all but GET and HEAD may change state: a proxy whose upstream decides.
  static RouteMethods anyChanging() { return RouteMethods(true, true, 0, 0); }
  // Only these (of GET, HEAD, POST, PUT, PATCH and DELETE): reads answer without changing
  // anything, writes change state.
  static RouteMethods only(std::initializer_list<http::verb> reads, std::initializer_list<http::verb> writes);

  bool takes(http::verb m) const;
  bool changesState(http::verb m) const;
  // Whether any method of the route changes state.
  bool changing() const { return anyChanges_ || writes_ != 0; }
  // The methods taken, as an Allow header lists them ("GET, HEAD, POST"); empty for any method.
  std::string allowHeader() const;

 private:
  RouteMethods(bool any, bool anyChanges, unsigned reads, unsigned writes)
      : any_(any), anyChanges_(anyChanges), reads_(reads), writes_(writes) {}
  bool any_;
  bool anyChanges_;
  unsigned reads_;   // bits of kVerbs (router.cpp)
  unsigned writes_;
};

class Router {
 public:
  // Whether a route's handler may block for long (a queue, a process, another server, a synced
  // file write); such requests run on the server's workers.
  enum class Blocking { No, Yes, OnWrite /* requests other than GET and HEAD */ };
  // A pattern ending in "/" is a prefix route; any other is exact. maxBodyBytes: the largest
  // body the handler reads (0: it reads none). A method the route does not take is answered
  // 405 with an Allow header.
  void handle(std::string pattern, HTTPHandler h, Blocking blocking = Blocking::No, size_t maxBodyBytes = 0,
              RouteMethods methods = RouteMethods::readOnly());
  void serve(ResponseWriter& w, const IncomingRequest& r) const;
  // Whether serving r may block: it goes to a route registered as such, with a method it takes.
  bool mayBlock(const IncomingRequest& r) const;
  // The methods of the route that will handle r; nullptr when none will (no route, or the
  // answer is a redirect to the clean path).
  const RouteMethods* methodsFor(const IncomingRequest& r) const;
  // The largest body r may carry, known from its header: its route's limit; none for GET and
  // HEAD, preflights, redirects and paths without a route.
  size_t bodyLimit(const IncomingRequest& r) const;

 private:
  struct Route {
    std::string pattern;
    HTTPHandler handler;
    Blocking blocking = Blocking::No;
    size_t maxBodyBytes = 0;
    RouteMethods methods;
  };
  const Route* routeFor(const IncomingRequest& r) const;  // nullptr for redirects and "*"
  const Route* match(const std::string& path) const;
  bool hasExact(const std::string& pattern) const;  // a route registered with exactly this pattern
  std::vector<Route> routes_;
};

// A handler that calls op on obj, for endpoint groups registering their members; obj must
// outlive every router it is registered on.
template <class T>
HTTPHandler memberHandler(T* obj, void (T::*op)(ResponseWriter&, const IncomingRequest&)) {
  return [obj, op](ResponseWriter& w, const IncomingRequest& r) { (obj->*op)(w, r); };
}

}  // namespace velorand
