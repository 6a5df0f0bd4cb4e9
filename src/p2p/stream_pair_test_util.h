// Test helper: two connected in-memory byte streams (a UNIX socket pair).
#pragma once

#include <sys/socket.h>

#include <utility>

#include "p2p/tcp_transport.h"

namespace velorand::p2p {

inline std::pair<TCPStream, TCPStream> makeStreamPair() {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  return {TCPStream(Fd(fds[0])), TCPStream(Fd(fds[1]))};
}

inline Bytes hexBytes(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace velorand::p2p
