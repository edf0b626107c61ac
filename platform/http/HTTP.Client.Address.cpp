/*
 * Turns address text into one comparable form and picks the client out of X-Forwarded-For.
 * ParseClientAddress strips brackets and port, ParseIPAddress reads what is left, and
 * NormalizeClientAddress gives the result its final form. The resolver's constructor normalizes
 * the trusted proxies too, so plain equality is enough when Resolve checks each forwarded address
 * against them.
 */
#include "platform/http/HTTP.Client.Address.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "framework/Errors.h"

namespace ip = boost::asio::ip;

namespace {

// Checks the form alone, one to five digits; callers drop the port afterwards.
bool IsPort(std::string_view aText) {
  return !aText.empty() && aText.size() <= 5 &&
         std::all_of(aText.begin(), aText.end(), [](char aChar) { return aChar >= '0' && aChar <= '9'; });
}

std::string_view TrimWhitespace(std::string_view aText) {
  const auto first = aText.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return aText.substr(first, aText.find_last_not_of(" \t") - first + 1);
}

std::optional<ip::address> ParseAddress(std::string_view aText) {
  const auto address = ParseIPAddress(aText);
  return address ? std::optional(NormalizeClientAddress(*address)) : std::nullopt;
}

}  // namespace

std::optional<ip::address> ParseIPAddress(std::string_view aText) {
  if (const auto v4 = boost::urls::parse_ipv4_address(aText)) {
    return ip::address_v4(v4->to_bytes());
  }
  if (const auto v6 = boost::urls::parse_ipv6_address(aText)) {
    return ip::address_v6(v6->to_bytes());
  }
  return std::nullopt;
}

ip::address NormalizeClientAddress(const ip::address& aAddress) {
  if (aAddress.is_v6() && aAddress.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, aAddress.to_v6());
  }
  return aAddress;
}

std::optional<ip::address> ParseClientAddress(std::string_view aText) {
  if (aText.starts_with('[')) {
    // [IPv6] or [IPv6]:port
    const auto close = aText.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view rest = aText.substr(close + 1);
    // "[::1]:443" leaves ":443" and passes; "[::1]:" and "[::1]443" are refused.
    if (!rest.empty() && !(rest.front() == ':' && IsPort(rest.substr(1)))) {
      return std::nullopt;
    }
    const auto address = ParseAddress(aText.substr(1, close - 1));
    return address && address->is_v6() ? address : std::nullopt;
  }
  // IPv4:port; IPv6 has at least two colons.
  if (const auto colon = aText.find(':');
      colon != std::string_view::npos && aText.find(':', colon + 1) == std::string_view::npos) {
    if (!IsPort(aText.substr(colon + 1))) {
      return std::nullopt;
    }
    const auto address = ParseAddress(aText.substr(0, colon));
    return address && address->is_v4() ? address : std::nullopt;
  }
  // An IPv6 address without brackets cannot carry a port: 2001:db8::1:8080 is read whole, with
  // 8080 as its last group.
  return ParseAddress(aText);
}

THTTPClientAddressResolver::THTTPClientAddressResolver(const std::vector<std::string>& aTrustedProxies) {
  for (const auto& text : aTrustedProxies) {
    const auto address = ParseIPAddress(text);
    if (!address) {
      throw EAppServerError("The trusted proxy '" + text + "' is not an IP address: it must be four decimal numbers "
                            "joined by dots, or an IPv6 address without a zone");
    }
    FTrustedProxies.push_back(NormalizeClientAddress(*address));
  }
}

bool THTTPClientAddressResolver::IsTrustedProxy(const ip::address& aAddress) const {
  return std::find(FTrustedProxies.begin(), FTrustedProxies.end(), aAddress) != FTrustedProxies.end();
}

void THTTPClientAddressResolver::Resolve(const TWebRequest& aRequest, std::string_view aProxyText,
                                         std::string& aClient) const {
  // The proxy nearest to us appends to the end; whatever lies further left
  // is only as trustworthy as the proxy that passed it on.
  std::optional<ip::address> leftMostProxy;
  for (auto header = aRequest.Headers.rbegin(); header != aRequest.Headers.rend(); ++header) {
    if (!boost::beast::iequals(header->first, "x-forwarded-for")) {
      continue;
    }
    std::string_view list = header->second;
    for (;;) {
      const auto comma = list.rfind(',');
      // Empty list elements are allowed and mean nothing.
      const std::string_view element = TrimWhitespace(comma == std::string_view::npos ? list : list.substr(comma + 1));
      if (!element.empty()) {
        const auto address = ParseClientAddress(element);
        if (!address) {
          // Ends the search even when trusted proxies were already passed; leftMostProxy is not
          // used then.
          aClient.assign(aProxyText);
          return;
        }
        if (!IsTrustedProxy(*address)) {
          aClient = address->to_string();
          return;
        }
        // Overwritten at each trusted address further left, so the left-most one remains when the
        // walk ends.
        leftMostProxy = address;
      }
      if (comma == std::string_view::npos) {
        break;
      }
      list = list.substr(0, comma);
    }
  }
  if (leftMostProxy) {
    aClient = leftMostProxy->to_string();
  } else {
    // Reached when the field is absent or holds nothing but empty elements.
    aClient.assign(aProxyText);
  }
}
