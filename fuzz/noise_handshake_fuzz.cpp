// A Noise responder fed arbitrary bytes as the initiator's messages, and the handshake payload
// decoder on its own: both must fail cleanly on anything malformed.
#include <sys/socket.h>

#include <cstdint>
#include <thread>

#include "p2p/noise.h"
#include "p2p/tcp_transport.h"

using namespace velorand::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto p = decodeNoisePayload(in); p) {
    std::array<uint8_t, 32> zero{};
    (void)verifyNoisePayload(*p, zero);
  }
  static const auto id = *Ed25519Identity::generate();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  TCPStream ours{velorand::Fd(fds[0])}, theirs{velorand::Fd(fds[1])};
  std::thread drain([&] {
    uint8_t buf[4096];
    while (theirs.readSome(buf)) {
    }
  });
  std::thread feed([&] {
    (void)theirs.writeAll(in);
    ::shutdown(theirs.fd(), SHUT_WR);
  });
  (void)runNoiseHandshake(ours, false, id, std::nullopt, {"/yamux/1.0.0"});
  ours.shutdown();
  feed.join();
  theirs.shutdown();
  drain.join();
  return 0;
}
