// One WebSocket connection to the cloud signalling service, over TCP ("ws") or TLS ("wss"),
// with the blocking, deadline-bounded operations the signalling client is written against:
// receive one message within a time limit (a time-out leaves the connection usable), write
// one text message, close. Safe for one reader, any number of writers (the caller serialises
// them) and a closer on different threads: every socket operation runs on the connection's
// own I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace velorand {

struct SignalingDialOptions {
  std::string origin = "http://localhost/";
  // Bounds name resolution, the TCP connect, the TLS handshake and the WebSocket upgrade.
  Duration dialTimeout = std::chrono::seconds(5);
  // A larger inbound message fails the connection.
  size_t maxMessageBytes = 1 << 20;
  // A write that has not finished by then (a stalled peer) fails and closes the connection.
  Duration writeTimeout = std::chrono::seconds(10);
  // Extra trust anchor (PEM) besides the system store; for test services with their own CA.
  std::string extraCAFile;
};

// A receive failure: either the time limit passed (the connection stays usable) or the
// connection failed for good.
struct SocketError {
  Error err;
  bool timeout = false;
};

class SignalingSocket {
 public:
  virtual ~SignalingSocket() = default;

  // Connects to a ws:// or wss:// URL. Certificates of wss peers are verified against the
  // system trust store (plus extraCAFile) and the URL's host name, which is also sent as SNI.
  static Result<std::shared_ptr<SignalingSocket>> dial(const std::string& url, const SignalingDialOptions& opts);

  // Waits up to timeout for the next message (text or binary). A time-out does not abort the
  // pending read: the next call picks up where this one left off.
  virtual std::expected<std::string, SocketError> receive(Duration timeout) = 0;
  // Writes one text message.
  virtual Result<> writeText(std::string_view text) = 0;
  // Sends a close frame (briefly bounded) and closes the socket; pending operations fail.
  virtual Result<> close() = 0;
};

inline bool isTimeout(const SocketError& e) { return e.timeout; }

}  // namespace velorand
