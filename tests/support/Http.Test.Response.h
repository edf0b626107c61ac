// Turning a Beast response into the tests' plain response, for test clients
// that read with Beast themselves.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/support/Http.Test.Client.h"

THttpTestResponse ToTestResponse(const boost::beast::http::response<boost::beast::http::string_body>& aResponse);
