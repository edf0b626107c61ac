#include "platform/web/Web.Module.Base.h"

#include <string>

#include "platform/web/Web.Errors.h"

TWebModuleBase::~TWebModuleBase() {
  FDispatchTargets.clear();
  // Newest first: a component may use those created before it.
  while (!FComponents.empty()) FComponents.pop_back();
}

void TWebModuleBase::Dispatch(TWebRequest& aRequest, TWebResponse& aResponse) noexcept {
  try {
    try {
      bool handled = false;
      if (FBeforeDispatch) FBeforeDispatch(*this, aRequest, aResponse, handled);
      if (handled) return;
      for (IWebDispatchTarget* target : FDispatchTargets) {
        if (target->DispatchRequest(aRequest, aResponse)) return;
      }
      SetErrorResponse(aResponse, TErrorKind::NotFound, "Nothing is served at " + aRequest.PathInfo);
    } catch (...) {
      SetErrorResponseToCurrentException(aResponse);
    }
  } catch (...) {
    // Not even the error response could be formed (out of memory): answer bare.
    aResponse.StatusCode = 500;
    aResponse.ContentType.clear();
    aResponse.Content.clear();
  }
}
