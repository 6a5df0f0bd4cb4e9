// A quick health probe of the node for operators: internet reachability by one ping, the
// number of mesh neighbours from the batctl originator table, a known radio driver fault in the
// kernel log, and the agent's own heap use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/service_control.h"

namespace velorand {

struct NodeHealth {
  bool internetReachable = false;
  int64_t memUsageMB = 0;
  int64_t meshNeighbors = 0;
  bool radioSpiHang = false;
};

// Lines of a batctl originator table that name a neighbour: those with "_wlan0", and those
// with at least four fields that are not the header.
int64_t countMeshNeighbors(std::string_view batctlOutput);

// Bytes of heap the process has allocated and not freed.
uint64_t heapInUseBytes();

// Runs the three probes one after the other. A probe that cannot run or fails reads as false/0.
NodeHealth probeNodeHealth(const CommandRunner& run, const std::string& batctlPath);

}  // namespace velorand
