// Hearing the CoT multicast group without owning its UDP port: when another program holds the
// port exclusively, the bridge captures the group's IPv4 packets on the mesh interface with a
// cooked packet socket, reassembles fragments itself, and hands on each UDP payload. Linux only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/error.h"
#include "base/threads.h"
#include "base/time.h"
#include "cot/ipv4_reassembler.h"

namespace velorand {

using PacketHandler = std::function<void(std::string payload)>;

struct MeshCaptureOptions {
  const Env* env = &Env::system();  // its clock times out unfinished fragments
  Ipv4Reassembler::Limits reassembly;
};

// Joins group on iface (so the group's traffic reaches the interface), opens the packet socket
// and starts the capture thread, which calls handler once per complete UDP datagram sent to
// group:port, on that thread. The thread ends when stop fires or the returned thread object is
// destroyed (within about a second), closing both sockets.
Result<Thread> captureMeshMulticast(std::stop_token stop, const std::optional<std::string>& iface,
                                    const std::string& group, uint16_t port, PacketHandler handler,
                                          MeshCaptureOptions opts = {});

}  // namespace velorand
