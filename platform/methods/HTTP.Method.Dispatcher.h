// The dispatch target that serves server methods over HTTP: REST calls under
// /<server context><REST context> (HTTP.Method.REST), the JSON tunnel at
// /<server context>tunnel (HTTP.Method.Tunnel), and CORS preflights for
// both (204; their headers come from the server's cross-origin policy,
// platform/web/Web.Cross.Origin.Policy.h). The wire protocol is described in docs/protocol.md.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "contracts/Component.h"
#include "contracts/Web.Contract.h"
#include "platform/methods/Method.Call.Statistics.h"
#include "platform/web/Web.Module.Base.h"

class TMethodServer;
class TTunnelCall;

// "appserver/" and "rest/": a REST call is /appserver/rest/<Class>/<Method>.
inline constexpr std::string_view ServerContext = "appserver/";
inline constexpr std::string_view RESTContext = "rest/";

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
  const std::string& GetServerContext() const { return FServerContext; }
  const std::string& GetRESTContext() const { return FRESTContext; }
  TCorsSettings& GetCorsSettings() { return FCorsSettings; }

  // Serves paths under /<server context>; leaves every other path alone.
  // Ends the request begun, however it ends. Answers the errors of REST and
  // tunnel calls itself, as the module would, so that each call is counted
  // with the status it gets.
  bool DispatchRequest(TWebRequest& aRequest, TWebResponse& aResponse) override;

  // A tunnel body is parsed once per request: the module's before-dispatch
  // handler begins the request and derives the server class of a prepare
  // through ReadTunnelCall; DispatchRequest serves the call from that same
  // reading and ends the request, so nothing read is kept past it. A module
  // serves one request at a time, so none of this needs a lock.
  void BeginRequest(const TWebRequest& aRequest) noexcept;
  // Ends the request begun and drops its reading. The module calls it when
  // the request fails before DispatchRequest can serve it.
  void EndRequest() noexcept;
  // The tunnel call in aRequest's body. For the request begun, read on the
  // first call and kept until the request ends; for any other, read afresh
  // and kept by the caller alone.
  std::shared_ptr<const TTunnelCall> ReadTunnelCall(const TWebRequest& aRequest);

 private:
  void ServePreflight(TWebResponse& aResponse) const;

  const TWebRequest* FRequest = nullptr;           // the request begun
  std::shared_ptr<const TTunnelCall> FTunnelCall;  // its reading, once read
  TMethodServer* FServer = nullptr;
  const std::string FServerContext{ServerContext};
  const std::string FRESTContext{RESTContext};
  TCorsSettings FCorsSettings;
  TMethodCallCounter FCallCounter;
};
