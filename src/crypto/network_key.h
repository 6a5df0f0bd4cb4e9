// The two secrets every node of one mesh derives from the network name and password without
// any exchange: the public network hash (the network's identifier towards the cloud and the
// gossip topic) and the AES-256-GCM payload key that seals everything leaving the mesh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velorand {

using KeyBytes = std::vector<uint8_t>;

inline constexpr int kNetworkKeyIterations = 210000;

// HMAC-SHA256(key = password, message = name) as 64 lowercase hex digits.
std::string networkHash(std::string_view name, std::string_view password);

// PBKDF2-HMAC-SHA256(password, salt = the hex text of networkHash, 210000 rounds, 32 bytes).
// Costly on purpose: derive once per component and keep the key.
Result<KeyBytes> networkKeyGCM(std::string_view name, std::string_view password);

}  // namespace velorand
