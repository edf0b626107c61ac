/*
 * Routes a web request to the REST or the tunnel handler and answers its failures. DispatchRequest
 * leaves foreign paths alone, answers OPTIONS itself and counts every other request it serves with
 * its final status. BeginRequest, ReadTunnelCall and EndRequest share FRequest and FTunnelCall,
 * which let one parse of a tunnel body serve both an early look and the dispatch.
 */
#include "platform/methods/HTTP.Method.Dispatcher.h"

#include <optional>

#include "platform/methods/HTTP.Method.Call.h"
#include "platform/methods/HTTP.Method.REST.h"
#include "platform/methods/HTTP.Method.Tunnel.h"
#include "platform/web/Web.Errors.h"

bool THTTPMethodDispatcher::DispatchRequest(TWebRequest& aRequest, TWebResponse& aResponse) {
  // Served, refused or not ours, the request ends here, and its reading with it.
  struct TEndOfRequest {
    THTTPMethodDispatcher& Dispatcher;
    ~TEndOfRequest() { Dispatcher.EndRequest(); }
  } endOfRequest{*this};
  const std::string_view path = aRequest.PathInfo;
  if (!path.starts_with('/') || path.substr(1, FServerContext.size()) != FServerContext) return false;
  const std::string_view inContext = path.substr(1 + FServerContext.size());
  const bool isREST = inContext.starts_with(FRESTContext);
  // REST matches by prefix, the tunnel only whole: "tunnel/x" is left alone.
  if (!isREST && inContext != TunnelPath) return false;
  if (aRequest.Method == "OPTIONS") {
    ServePreflight(aResponse);
    return true;
  }
  std::optional<TCall> called;
  try {
    if (isREST) {
      ServeRESTCall(*FServer, aRequest, path.substr(0, 1 + FServerContext.size() + FRESTContext.size()), aResponse,
                    called);
    } else {
      // The temporary shared pointer keeps the reading alive until the call has been served.
      ServeTunnelCall(*FServer, aRequest, *ReadTunnelCall(aRequest), aResponse, called);
    }
  } catch (...) {
    SetErrorResponseToCurrentException(aResponse);
  }
  // Follows the catch, so a failure is counted with its error status; called is still empty if no
  // method was found.
  FCallCounter.Count(called ? &*called : nullptr, aResponse.StatusCode);
  return true;
}

void THTTPMethodDispatcher::BeginRequest(const TWebRequest& aRequest) noexcept {
  FRequest = &aRequest;
  FTunnelCall.reset();
}

void THTTPMethodDispatcher::EndRequest() noexcept {
  FRequest = nullptr;
  FTunnelCall.reset();
}

std::shared_ptr<const TTunnelCall> THTTPMethodDispatcher::ReadTunnelCall(const TWebRequest& aRequest) {
  // Requests are told apart by address, which is why BeginRequest and EndRequest both drop the old
  // reading.
  if (&aRequest != FRequest) return std::make_shared<const TTunnelCall>(aRequest.Body);
  if (!FTunnelCall) FTunnelCall = std::make_shared<const TTunnelCall>(aRequest.Body);
  return FTunnelCall;
}

void THTTPMethodDispatcher::ServePreflight(TWebResponse& aResponse) const {
  aResponse.StatusCode = 204;
  aResponse.ContentType.clear();
  aResponse.Content.clear();
  // What it allows, and to which origin, the server's cross-origin policy
  // adds; the dispatcher's own setting is whether credentials go with it.
  if (FCorsSettings.AllowCredentials) aResponse.SetCustomHeader("access-control-allow-credentials", "true");
}
