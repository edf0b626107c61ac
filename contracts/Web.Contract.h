// The web request layer: what the HTTP server hands over for each request,
// what it gets back, and the process-wide handler that serves requests with
// pooled web modules.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/Component.h"
#include "contracts/Text.Case.h"

struct TWebRequest {
  std::string Method;    // "GET", "POST", ...
  std::string PathInfo;  // the URL path, without its query, not decoded
  std::string Query;     // the text after "?", without it; empty when none
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // the raw body bytes
  // Who sent the request, for the limits that hold per client: the peer's
  // IP address as text ("127.0.0.1", "::1"), or the address a trusted proxy
  // named in X-Forwarded-For. Empty when unknown.
  std::string ClientAddress;

  // The value of the first header of that name (compared without regard to
  // case), or an empty view.
  std::string_view GetHeader(std::string_view aName) const {
    for (const auto& [name, value] : Headers) {
      if (EqualsIgnoringCase(name, aName)) return value;
    }
    return {};
  }
};

struct TWebResponse {
  int StatusCode = 200;
  std::string ContentType;
  std::string Content;
  std::vector<std::pair<std::string, std::string>> CustomHeaders;
  // Set to end the connection after this answer ("Connection: close"): the
  // server alone writes the framing headers.
  bool CloseConnection = false;

  // Sets a header; a second call with the same name replaces the value.
  void SetCustomHeader(std::string aName, std::string aValue) {
    for (auto& header : CustomHeaders) {
      if (header.first == aName) {
        header.second = std::move(aValue);
        return;
      }
    }
    CustomHeaders.emplace_back(std::move(aName), std::move(aValue));
  }
};

// The process-wide web request handler. Requests arrive on the HTTP server's
// threads; each is served by one pooled module of the configured class, and
// a module serves one request at a time.
class IWebRequestHandler {
 public:
  virtual ~IWebRequestHandler() = default;
  // The class of the modules created from now on; nullptr for none.
  virtual void SetWebModuleClass(const TComponentClass* aWebModuleClass) = 0;
  virtual const TComponentClass* GetWebModuleClass() const = 0;
  // Serves one request; never raises: failures become error responses.
  virtual void HandleRequest(TWebRequest& aRequest, TWebResponse& aResponse) = 0;
  // Refuses new requests (503), lets requests in flight finish, then frees
  // every pooled module. Serving resumes with the next SetWebModuleClass.
  virtual void FreeWebModules() = 0;
};

// The process-wide handler, created on first use; never nullptr.
IWebRequestHandler* WebRequestHandler();
