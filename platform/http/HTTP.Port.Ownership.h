// How a listening socket owns its port, which differs between the platforms:
// a second server must fail to bind a port that one listens on, and a stopped
// server must be able to listen on its port again at once.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// Sets the option that gives aAcceptor, open but not yet bound, its port.
void SetPortOwnership(boost::asio::ip::tcp::acceptor& aAcceptor, boost::system::error_code& aError);

// The error of a bind as the user should read it: a port in use as
// address_in_use, whatever the platform reports for it.
boost::system::error_code BindErrorOf(const boost::system::error_code& aError);
