// A small HTTP/1.1 server on Beast for the node's local API. One thread per listener runs the
// reactor: connections waiting for bytes hold no thread, and requests that cannot block are
// answered right there. Requests that may block (the routing queue, the media server, cameras,
// commands) run on a bounded pool of workers; when every worker is busy the client gets a 503
// at once. Connections are bounded per client and in total, and an idle or slow client is
// dropped on a deadline, so no client can lock the others out.
//
// What a client makes the server hold is bounded in bytes too. A request's body limit is known
// from its header: a larger Content-Length gets 413 before a byte of the body is read, and a
// chunked body is cut off at the limit. Bodies are read as their bytes arrive, never sized by
// what the header declares, and all bodies held at once are charged to one budget per client
// and in total; past it a new body gets 503 with Retry-After.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "base/byte_budget.h"
#include "api/http_response.h"
#include "base/error.h"
#include "base/threads.h"
#include "base/time.h"

namespace boost::asio::ssl {
class context;
}

namespace velorand {

// Slots per client (see clientKey) and in total, shared by the listeners of one API so that a
// client gains nothing by using both: open connections, and requests on the workers.
class ConnectionBudget {
 public:
  ConnectionBudget(size_t total, size_t perAddress) : total_(total), perAddress_(perAddress) {}
  // Takes a slot for addr; false when addr's share or the whole budget is used up.
  bool acquire(const std::string& addr);
  void release(const std::string& addr);
  size_t open() const;

 private:
  const size_t total_;
  const size_t perAddress_;
  mutable std::mutex mu_;
  size_t open_ = 0;
  std::unordered_map<std::string, size_t> byAddress_;
};

// Whether a request may block for long (and so runs on the worker pool).
using BlockingTest = std::function<bool(const IncomingRequest&)>;
// The largest body a request may carry, from its header alone: method, path and query are
// set, the body is empty.
using BodyLimitTest = std::function<size_t(const IncomingRequest&)>;

struct HTTPServerOptions {
  size_t maxConnections = 1024;
  size_t maxConnectionsPerAddress = 32;
  // From the connection (TLS handshake included), or from the first byte of a later request on
  // it, to the end of the request header.
  Duration headerTimeout = std::chrono::seconds(10);
  Duration idleTimeout = std::chrono::seconds(60);  // between requests on a kept-alive connection
  Duration bodyTimeout = std::chrono::seconds(30);  // the body, once the header is in
  Duration writeTimeout = std::chrono::seconds(30);  // each write of an answer
  size_t maxBlockingRequests = 32;
  size_t maxBlockingRequestsPerClient = 8;  // one client's share of the workers
  // The largest body of any request; bodyLimit narrows it per request.
  size_t maxBodyBytes = 1 << 20;
  BodyLimitTest bodyLimit;  // null: maxBodyBytes for every request
  // Browsers send a few hundred bytes; this agent sets no cookies that could make them more.
  size_t maxHeaderBytes = 16 << 10;
  // Bytes of bodies being read or handled at once, both listeners together, and of one client.
  size_t maxBodyBytesInFlight = 4 << 20;
  size_t maxBodyBytesPerClient = 1 << 20;
  // A TLS session takes far more than a plain connection (the TLS layers' record buffers and
  // state, about 90 KiB on a 64-bit build), so a TLS listener holds fewer of them.
  size_t maxTLSConnections = 64;
  size_t maxTLSConnectionsPerAddress = 8;
  // Shared by the listeners of one API; null: the server makes its own from the limits above.
  std::shared_ptr<ConnectionBudget> budget;
  std::shared_ptr<ByteBudget> bodies;
  std::shared_ptr<WorkerPool> workers;
  std::shared_ptr<ConnectionBudget> workerShares;
};

// One listener. listen() binds; run() accepts and handles requests until the stop signal.
class HTTPServer {
 public:
  // tls == nullptr: plain HTTP. mayBlock == nullptr: every request may block.
  HTTPServer(HTTPHandler handler, std::shared_ptr<boost::asio::ssl::context> tls, HTTPServerOptions opts = {},
             BlockingTest mayBlock = nullptr);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds to all addresses at port (0: any free port). Fails with the bind error text.
  Result<> listen(uint16_t port);
  uint16_t port() const;
  // Accepts until the stop signal, then closes the listener and waits for requests in progress.
  void run(std::stop_token st);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velorand
