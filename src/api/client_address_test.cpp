#include "api/client_address.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

namespace ip = boost::asio::ip;

TEST(ClientKey, OneHostCountsOnceHoweverItsAddressesDiffer) {
  ip::address_v6 linkLocal2 = ip::make_address_v6("fe80::1:2:3:4");
  linkLocal2.scope_id(2);
  ip::address_v6 linkLocal2b = ip::make_address_v6("fe80::99");
  linkLocal2b.scope_id(2);
  ip::address_v6 linkLocal3 = ip::make_address_v6("fe80::1:2:3:4");
  linkLocal3.scope_id(3);
  struct Case {
    ip::address addr;
    const char* key;
  } cases[] = {
      {ip::make_address("192.0.2.7"), "192.0.2.7"},
      {ip::make_address("::ffff:192.0.2.7"), "192.0.2.7"},
      {ip::make_address("2001:db8:1:2::1"), "2001:db8:1:2::/64"},
      {ip::make_address("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64"},
      {ip::make_address("2001:db8:1:3::1"), "2001:db8:1:3::/64"},
      {linkLocal2, "fe80::/64%2"},
      {linkLocal2b, "fe80::/64%2"},
      {linkLocal3, "fe80::/64%3"},
      {ip::make_address("::1"), "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientKey(c.addr), c.key) << c.addr.to_string();
}

}  // namespace
}  // namespace velorand
