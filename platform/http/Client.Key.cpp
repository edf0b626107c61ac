/*
 * Parses an address's text into 16 key bytes and mixes their two halves into one hash.
 */
#include "platform/http/Client.Key.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

std::size_t TClientKeyHash::operator()(const TClientKey& aKey) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, aKey.data(), sizeof high);
  std::memcpy(&low, aKey.data() + sizeof high, sizeof low);
  // Unlike a plain XOR, the multiplication keeps equal halves from always cancelling to zero.
  return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15u));
}

TClientKey ClientKeyOf(std::string_view aAddress) {
  // A zone ("%eth0") names the interface the address was reached on.
  aAddress = aAddress.substr(0, aAddress.find('%'));
  if (const auto v4 = boost::urls::parse_ipv4_address(aAddress)) return boost::urls::ipv6_address(*v4).to_bytes();
  const auto v6 = boost::urls::parse_ipv6_address(aAddress);
  if (!v6) return {};
  TClientKey key = v6->to_bytes();
  if (!v6->is_v4_mapped()) std::fill(key.begin() + 8, key.end(), 0);
  return key;
}
