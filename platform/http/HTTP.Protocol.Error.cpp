/*
 * Builds the answers the server gives by itself: the error picks the status, and the message
 * becomes a JSON body in a response that is otherwise started afresh.
 */
#include "platform/http/HTTP.Protocol.Error.h"

#include "framework/Json.Writer.h"

namespace {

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
    case THTTPProtocolError::BodyCodingUnsupported:
      return 415;
    case THTTPProtocolError::ServerStopping:
    case THTTPProtocolError::ClientBusy:
    case THTTPProtocolError::ClientConnections:
    case THTTPProtocolError::MemoryBusy:
      return 503;
    case THTTPProtocolError::HandlerFailed:
    case THTTPProtocolError::ResponseUnsendable:
      return 500;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn of a missing case.
  return 500;
}

}  // namespace

void SetProtocolErrorResponse(TWebResponse& aResponse, THTTPProtocolError aError, std::string_view aMessage) {
  // Drops whatever the handler had set, including a header that was refused. aMessage is read
  // afterwards, so it must not view aResponse's own strings.
  aResponse = TWebResponse();
  aResponse.StatusCode = HTTPStatusOf(aError);
  aResponse.ContentType = "application/json";
  aResponse.Content = ErrorBody(aMessage);
  // What the client may send instead.
  if (aError == THTTPProtocolError::BodyCodingUnsupported) {
    aResponse.SetCustomHeader("Accept-Encoding", "identity");
  }
}
