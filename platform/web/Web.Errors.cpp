#include "platform/web/Web.Errors.h"

#include "platform/http/HTTP.Error.Response.h"

void SetErrorResponse(TWebResponse& aResponse, const std::exception& aError) {
  int status = 500;
  if (dynamic_cast<const EMalformedRequest*>(&aError) != nullptr ||
      dynamic_cast<const EArgumentError*>(&aError) != nullptr) {
    status = 400;
  } else if (dynamic_cast<const ENotFound*>(&aError) != nullptr ||
             dynamic_cast<const EServerClassNotFound*>(&aError) != nullptr) {
    status = 404;
  }
  SetErrorResponse(aResponse, status, aError.what());
}
