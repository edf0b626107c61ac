// Who a client is, for the limits that hold per client: the connection's
// peer, or, when the peer is a trusted reverse proxy, the address that proxy
// names in X-Forwarded-For. Addresses are compared and written in one form
// everywhere: an IPv4-mapped IPv6 address is the IPv4 address it maps, so a
// client is the same client on the IPv4 and the dual-stack IPv6 socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "contracts/Web.Contract.h"

// aText as an address in its standard notation: IPv4 as four decimal
// numbers, IPv6 without a zone. One grammar on every platform, since the
// systems' own parsers differ (Windows reads "203.0.113" as 203.0.0.113).
// Nothing when aText is anything else.
std::optional<boost::asio::ip::address> ParseIPAddress(std::string_view aText);

// aAddress in the form that is compared and written: IPv4-mapped IPv6 as IPv4.
boost::asio::ip::address NormalizeClientAddress(const boost::asio::ip::address& aAddress);

// aText as a normalized address: IPv4 or IPv6, IPv6 optionally in brackets,
// either optionally followed by ":port" as some proxies write them. Nothing
// when aText is anything else.
std::optional<boost::asio::ip::address> ParseClientAddress(std::string_view aText);

class THTTPClientAddressResolver {
 public:
  // aTrustedProxies: IP addresses as text. Raises EAppServerError naming the
  // first entry that is not one.
  explicit THTTPClientAddressResolver(const std::vector<std::string>& aTrustedProxies);

  // aAddress normalized.
  bool IsTrustedProxy(const boost::asio::ip::address& aAddress) const;

  // For a request that came from a trusted proxy whose address reads
  // aProxyText: the right-most address of its X-Forwarded-For fields (taken
  // as one list, in order) that is not itself a trusted proxy, or the
  // left-most when all are. A malformed entry met before such an address,
  // or no entry at all, leaves the proxy's own address: a proxy that writes
  // garbage cannot make its clients look like anybody else.
  void Resolve(const TWebRequest& aRequest, std::string_view aProxyText, std::string& aClient) const;

 private:
  std::vector<boost::asio::ip::address> FTrustedProxies;
};
