// Which client a connection belongs to, for the per-client caps of the API (connections, body
// bytes, workers). One host counts once however it comes: IPv4 and IPv4-mapped IPv6 alike, and
// an IPv6 host by its /64, since one machine can take any number of addresses of its prefix
// (privacy addresses, or a script that adds them). Link-local clients are told apart by the
// interface they come in on, as their prefix is the same everywhere.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace velorand {

// "192.0.2.7", "2001:db8:1:2::/64", "fe80::/64%3" (interface index 3), "::1".
std::string clientKey(const boost::asio::ip::address& a);

}  // namespace velorand
