#include "api/client_address.h"

namespace velorand {

namespace ip = boost::asio::ip;

std::string clientKey(const ip::address& a) {
  if (a.is_v4()) return a.to_string();
  const ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  if (v6.is_loopback()) return v6.to_string();
  ip::address_v6::bytes_type prefix = v6.to_bytes();
  for (size_t i = 8; i < prefix.size(); ++i) prefix[i] = 0;
  if (v6.is_link_local()) return ip::address_v6(prefix).to_string() + "/64%" + std::to_string(v6.scope_id());
  return ip::address_v6(prefix).to_string() + "/64";
}

}  // namespace velorand
