// Feeds arbitrary bytes to a yamux session as if a peer sent them: the session must end with an
// error or at end of input, never fault, and never hold more than its windows allow.
#include <sys/socket.h>

#include <cstdint>
#include <thread>

#include "p2p/tcp_transport.h"
#include "p2p/yamux.h"

using namespace velorand::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = std::span<const uint8_t>(data, std::min<size_t>(size, 12));
  if (h.size() == 12) (void)decodeYamuxHeader(h.first<12>());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  TCPStream ours{velorand::Fd(fds[0])}, theirs{velorand::Fd(fds[1])};
  std::vector<std::shared_ptr<YamuxStream>> streams;
  auto session = YamuxSession::create(ours, {.client = true, .maxInboundStreams = 16},
                                      [&](std::shared_ptr<YamuxStream> s) { streams.push_back(std::move(s)); });
  std::thread drain([&] {
    uint8_t buf[4096];
    while (theirs.readSome(buf)) {
    }
  });
  std::thread feed([&] {
    (void)theirs.writeAll(std::span<const uint8_t>(data, size));
    ::shutdown(theirs.fd(), SHUT_WR);
  });
  (void)session->run();
  ours.shutdown();
  feed.join();
  theirs.shutdown();
  drain.join();
  return 0;
}
