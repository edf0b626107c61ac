#include "platform/http/HTTP.Port.Ownership.h"

#include <boost/asio/error.hpp>

// Windows lets a socket with SO_REUSEADDR take over a port that another
// listens on; exclusive use makes a second server's bind fail instead.
void SetPortOwnership(boost::asio::ip::tcp::acceptor& aAcceptor, boost::system::error_code& aError) {
  using TExclusiveUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  aAcceptor.set_option(TExclusiveUse(true), aError);
}

// An exclusive bind may fail as access denied (under Wine it always does):
// what it means is that the port is in use.
boost::system::error_code BindErrorOf(const boost::system::error_code& aError) {
  return aError == boost::asio::error::access_denied ? boost::asio::error::address_in_use : aError;
}
