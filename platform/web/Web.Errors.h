// The errors of the web request layer and the one mapping from an error to
// the answer a client gets: the error's kind picks the status from one table,
// the body is {"error":"<message>"}, and an error that says which verbs a
// path serves fills Allow; a draining host's refusal says when to come
// back and closes its connection. Whatever leaves a web module ends up here, so a
// client always gets an answer. The HTTP server answers the failures it
// finds before any handler runs (framing, limits) itself.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "contracts/Web.Contract.h"
#include "framework/Errors.h"

// The request itself is malformed: unreadable JSON, a value of the wrong kind
// where the protocol needs another.
class EMalformedRequest : public EAppServerError {
 public:
  explicit EMalformedRequest(const std::string& aMessage) : EAppServerError(TErrorKind::MalformedRequest, aMessage) {}
};

// The request names something that does not exist (a method, a handle, a path).
class ENotFound : public EAppServerError {
 public:
  explicit ENotFound(const std::string& aMessage) : EAppServerError(TErrorKind::NotFound, aMessage) {}
};

// The path exists but does not serve the request's verb.
class EMethodNotAllowed : public EAppServerError {
 public:
  // aAllowed: the verbs the path serves, as the Allow header lists them.
  EMethodNotAllowed(const std::string& aMessage, std::string aAllowed)
      : EAppServerError(TErrorKind::MethodNotAllowed, aMessage), FAllowed(std::move(aAllowed)) {}

  const std::string& GetAllowed() const noexcept { return FAllowed; }

 private:
  std::string FAllowed;
};

// The host drains (a planned stop): it serves the sessions it holds and
// starts no new one. Its answer, 503, says Retry-After and closes the
// connection, so that a load balancer takes the request and the client's
// next ones to another host.
class EHostDraining : public EAppServerError {
 public:
  explicit EHostDraining(const std::string& aMessage) : EAppServerError(TErrorKind::Unavailable, aMessage) {}
};

// The status each kind is answered with: Internal 500, MalformedRequest and
// InvalidArgument 400, NotFound 404, MethodNotAllowed 405, Unavailable 503.
int HTTPStatusOf(TErrorKind aKind);

// Replaces aResponse with the answer to aError. An error that is no
// EAppServerError is a method's own failure: 500 with its message. Custom
// headers already set (cross-origin, session) stay.
void SetErrorResponse(TWebResponse& aResponse, const std::exception& aError);
// The same for a failure found without an exception; aMessage is the client's.
void SetErrorResponse(TWebResponse& aResponse, TErrorKind aKind, std::string_view aMessage);
// The same for the exception being handled, of any type; call it only
// inside a catch block. One that is no std::exception gets 500.
void SetErrorResponseToCurrentException(TWebResponse& aResponse);
