/*
 * Fills a response with a JSON error; the overload taking a protocol error only looks up its
 * status and forwards to the other.
 */
#include "platform/http/HTTP.Error.Response.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

int HTTPStatusOf(THTTPProtocolError aError) {
  switch (aError) {
    case THTTPProtocolError::MalformedRequest:
      return 400;
    case THTTPProtocolError::BodyTooLarge:
      return 413;
    case THTTPProtocolError::HeaderTooLarge:
      return 431;
    case THTTPProtocolError::CodingNotImplemented:
      return 501;
    case THTTPProtocolError::ServerStopping:
      return 503;
  }
  // Reached only by a value outside the enumerators above.
  return 500;
}

void SetErrorResponse(TWebResponse& aResponse, int aStatusCode, std::string_view aMessage) {
  aResponse.StatusCode = aStatusCode;
  aResponse.ContentType = "application/json";
  aResponse.Content = "{\"error\":";
  // serialize adds the quotes and the escapes, so the message a"b is sent as "a\"b".
  aResponse.Content += boost::json::serialize(boost::json::string(aMessage));
  aResponse.Content += '}';
}

void SetErrorResponse(TWebResponse& aResponse, THTTPProtocolError aError, std::string_view aMessage) {
  SetErrorResponse(aResponse, HTTPStatusOf(aError), aMessage);
}
