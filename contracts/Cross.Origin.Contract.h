// What the HTTP server asks of the cross-origin policy: which cross-origin
// headers an answer carries. The server applies it once to every answer it
// sends, its handler's and its own refusals alike, and knows no path itself;
// the policy lives with the layer that knows the paths (platform/web).
#pragma once

#include <string_view>

#include "contracts/Web.Contract.h"

class ICrossOriginPolicy {
 public:
  virtual ~ICrossOriginPolicy() = default;
  // Adds to aResponse, the handler's answer to aRequest, the cross-origin
  // headers it carries. Called once, after the handler, on the server's
  // threads.
  virtual void ApplyToAnswer(const TWebRequest& aRequest, TWebResponse& aResponse) const = 0;
  // The same for an answer the server gives by itself (a refusal, a stop),
  // whose request was not, or not wholly, read: aPath is its path as far as
  // it arrived, empty when not even that is known.
  virtual void ApplyToOwnAnswer(std::string_view aPath, TWebResponse& aResponse) const = 0;
};
