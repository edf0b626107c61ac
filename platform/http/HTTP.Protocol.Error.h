// The answers the HTTP server gives by itself: to the failures it finds
// before any handler runs and to a response it cannot send. A short table of
// its own gives the status; the body is the JSON {"error":"<message>"} that
// every error answer carries. Private to the HTTP layer: the errors of the
// requests a handler serves are mapped above it (platform/web/Web.Errors.h).
#pragma once

#include <string_view>

#include "contracts/Web.Contract.h"

enum class THTTPProtocolError {
  MalformedRequest,      // 400: unparsable or ambiguous framing
  BodyTooLarge,          // 413
  HeaderTooLarge,        // 431
  CodingNotImplemented,  // 501: a transfer coding the server cannot decode
  BodyCodingUnsupported,  // 415: a content coding of the request body, which the server does not decode
  ServerStopping,        // 503: the server is shutting down
  ClientBusy,            // 503: the client already runs its share of the calls
  ClientConnections,     // 503: the client already has as many connections open as it may
  MemoryBusy,            // 503: the memory budget for what clients cause is spent
  HandlerFailed,         // 500: the handler raised, which its contract forbids
  ResponseUnsendable,    // 500: the handler's response cannot be put on the wire
};

// Replaces aResponse with the answer to aError, aMessage being the client's.
void SetProtocolErrorResponse(TWebResponse& aResponse, THTTPProtocolError aError, std::string_view aMessage);
