// Translation between Beast messages and the web request layer's request and
// response. The server owns the framing (Content-Length, Transfer-Encoding,
// Connection); everything else comes from the handler's response.
#pragma once

#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "contracts/Web.Contract.h"

using THTTPRequestMessage = boost::beast::http::request<boost::beast::http::string_body>;
using THTTPResponseMessage = boost::beast::http::response<boost::beast::http::string_body>;

// Fills aTarget from aSource; the body is moved, not copied.
void TranslateRequest(THTTPRequestMessage&& aSource, TWebRequest& aTarget);

// Builds the wire response for a request of HTTP version aVersion (10 or 11).
// A HEAD request gets the header only, with the length of the body it would
// have had. A status outside 200..599 or a header that could split the
// response becomes a 500 error response.
void TranslateResponse(TWebResponse&& aSource, unsigned aVersion, bool aKeepAlive, bool aHeadRequest,
                       THTTPResponseMessage& aTarget);

// The current time as an HTTP Date header value, rendered at most once a
// second per thread.
std::string_view HTTPDateNow();
