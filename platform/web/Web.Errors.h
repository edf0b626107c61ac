// The errors of the web request layer and the mapping from an error raised
// while serving a request to the status a client gets. Whatever leaves a web
// module ends up here, so a client always gets an answer; the JSON body
// itself is formed by the HTTP layer's error response.
#pragma once

#include <exception>

#include "contracts/Web.Contract.h"
#include "framework/Errors.h"

// The request itself is malformed: unreadable JSON, a value of the wrong kind
// where the protocol needs another. Answered with 400.
class EMalformedRequest : public EAppServerError {
 public:
  using EAppServerError::EAppServerError;
};

// The request names something that does not exist (a method, a handle, a
// path). Answered with 404, as is EServerClassNotFound.
class ENotFound : public EAppServerError {
 public:
  using EAppServerError::EAppServerError;
};

// Maps an error raised while serving a request to its status and sets the
// error response: 400 for malformed requests and argument errors, 404 for
// unknown server classes, methods and handles, 500 for anything else.
void SetErrorResponse(TWebResponse& aResponse, const std::exception& aError);
