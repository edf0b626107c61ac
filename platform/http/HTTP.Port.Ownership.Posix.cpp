#include "platform/http/HTTP.Port.Ownership.h"

// Lets a stopped server listen again at once on the same port, its closed
// connections still in TIME_WAIT; a port that another listens on stays taken.
void SetPortOwnership(boost::asio::ip::tcp::acceptor& aAcceptor, boost::system::error_code& aError) {
  aAcceptor.set_option(boost::asio::socket_base::reuse_address(true), aError);
}

boost::system::error_code BindErrorOf(const boost::system::error_code& aError) { return aError; }
