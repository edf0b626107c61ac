// The dispatch target that serves server methods over HTTP: REST calls under
// /<server context><REST context> (HTTP.Method.REST), the JSON tunnel at
// /<server context>tunnel (HTTP.Method.Tunnel), and CORS preflights for
// both. The wire protocol is described in docs/protocol.md.
#pragma once

#include <string>
#include <string_view>

#include "contracts/Component.h"
#include "contracts/Web.Contract.h"
#include "platform/web/Web.Module.Base.h"

class TMethodServer;

// Cross-origin settings of the dispatcher's preflight answers.
struct TCorsSettings {
  // Whether preflights allow credentials. Off: requests are answered to any
  // origin ("*"), which browsers only combine with requests without cookies.
  bool AllowCredentials = false;
};

class THTTPMethodDispatcher : public TComponent, public IWebDispatchTarget {
 public:
  THTTPMethodDispatcher() = default;

  void SetServer(TMethodServer* aServer) { FServer = aServer; }
  TMethodServer* GetServer() const { return FServer; }
  // "appserver/" and "rest/": a REST call is /appserver/rest/<Class>/<Method>.
  const std::string& GetServerContext() const { return FServerContext; }
  const std::string& GetRESTContext() const { return FRESTContext; }
  TCorsSettings& GetCorsSettings() { return FCorsSettings; }

  // Serves paths under /<server context>; leaves every other path alone.
  bool DispatchRequest(TWebRequest& aRequest, TWebResponse& aResponse) override;

 private:
  void ServePreflight(TWebResponse& aResponse) const;

  TMethodServer* FServer = nullptr;
  const std::string FServerContext = "appserver/";
  const std::string FRESTContext = "rest/";
  TCorsSettings FCorsSettings;
};
