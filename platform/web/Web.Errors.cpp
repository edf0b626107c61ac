/*
 * Turns a failure into a complete answer: status, JSON content type and body. The exception being
 * handled is rethrown and caught by type, the exception overload works out its kind, and the kind
 * overload writes the three fields before any extra header is added.
 */
#include "platform/web/Web.Errors.h"

#include "framework/Json.Writer.h"

int HTTPStatusOf(TErrorKind aKind) {
  // A switch, so that a kind added without a status fails to compile.
  switch (aKind) {
    case TErrorKind::Internal:
      return 500;
    case TErrorKind::MalformedRequest:
    case TErrorKind::InvalidArgument:
      return 400;
    case TErrorKind::NotFound:
      return 404;
    case TErrorKind::MethodNotAllowed:
      return 405;
    case TErrorKind::Unavailable:
      return 503;
  }
  return 500;
}

void SetErrorResponse(TWebResponse& aResponse, TErrorKind aKind, std::string_view aMessage) {
  aResponse.StatusCode = HTTPStatusOf(aKind);
  aResponse.ContentType = "application/json";
  aResponse.Content = ErrorBody(aMessage);
}

void SetErrorResponse(TWebResponse& aResponse, const std::exception& aError) {
  const auto* error = dynamic_cast<const EAppServerError*>(&aError);
  const TErrorKind kind = error != nullptr ? error->GetKind() : TErrorKind::Internal;
  SetErrorResponse(aResponse, kind, aError.what());
  if (kind == TErrorKind::MethodNotAllowed) {
    if (const auto* notAllowed = dynamic_cast<const EMethodNotAllowed*>(&aError)) {
      aResponse.SetCustomHeader("Allow", notAllowed->GetAllowed());
    }
  }
  // The type decides here, not the kind: the request handler's refusal while stopping is
  // Unavailable too, yet gets neither the header nor the close.
  if (dynamic_cast<const EHostDraining*>(&aError) != nullptr) {
    aResponse.SetCustomHeader("Retry-After", "1");
    aResponse.CloseConnection = true;
  }
}

void SetErrorResponseToCurrentException(TWebResponse& aResponse) {
  try {
    // With no exception being handled, this throw calls std::terminate.
    throw;
  } catch (const std::exception& error) {
    SetErrorResponse(aResponse, error);
  } catch (...) {
    SetErrorResponse(aResponse, TErrorKind::Internal, "The request failed with an error that carries no message");
  }
}
