// Who a client is for every per-client share, of the HTTP server's request
// threads and connections as of the sessions and their prepared commands:
// an IPv4 address, or the /64 prefix of an IPv6 one (one host commonly holds
// a whole /64).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// An IPv6 prefix, an IPv4 address in its IPv4-mapped form, all zeros for an
// unknown client.
using TClientKey = std::array<unsigned char, 16>;
struct TClientKeyHash {
  std::size_t operator()(const TClientKey& aKey) const noexcept;
};

// aAddress ("192.0.2.7", "2001:db8::1", "fe80::1%eth0") as a client key; an
// IPv6 address is cut to its /64 prefix, and an empty or unreadable address
// is the unknown client, one client for all such requests.
TClientKey ClientKeyOf(std::string_view aAddress);
