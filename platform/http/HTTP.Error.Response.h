// Error responses: the one place that turns a failure into an HTTP status and
// a JSON body {"error":"<message>"}. The HTTP server uses it for the protocol
// errors it detects itself; the method layer uses it for its own failures.
#pragma once

#include <string_view>

#include "contracts/Web.Contract.h"

// The failures the HTTP server answers itself, before any handler runs.
enum class THTTPProtocolError {
  MalformedRequest,      // 400: unparsable or ambiguous framing
  BodyTooLarge,          // 413
  HeaderTooLarge,        // 431
  CodingNotImplemented,  // 501: a transfer coding the server cannot decode
  ServerStopping,        // 503: the server is shutting down
};

// The status a protocol error is answered with.
int HTTPStatusOf(THTTPProtocolError aError);

// Replaces aResponse with status aStatusCode, Content-Type
// "application/json" and the body {"error":"<aMessage>"}, the message
// JSON-escaped. Custom headers already set (CORS, session) stay.
void SetErrorResponse(TWebResponse& aResponse, int aStatusCode, std::string_view aMessage);
void SetErrorResponse(TWebResponse& aResponse, THTTPProtocolError aError, std::string_view aMessage);
