// The one owner of the cross-origin headers: for each answer the HTTP server
// sends, which of them it carries (docs/protocol.md, "Cross-origin
// requests"). Any origin may read the answers to REST calls that name a
// server class, to the tunnel calls that prepare a server method or use a
// prepared one, to the preflights of both, the host's readable endpoints,
// and what the server refuses by itself on those paths. Nothing else
// carries a cross-origin header. Credentials are never allowed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/Cross.Origin.Contract.h"
#include "contracts/Web.Contract.h"

// The paths the policy knows, named by whoever builds the server: this
// layer knows neither the method server's paths nor the host's.
struct TCrossOriginPaths {
  // The REST context, "/appserver/rest/": its preflights, and what the
  // server refuses by itself below it.
  std::string RESTPrefix;
  // The server context and the REST context, "appserver/rest/", as the
  // dispatcher module finds it anywhere in a path: a request whose path
  // names a server class after it is answered to any origin.
  std::string RESTMarker;
  // What a REST preflight offers: Access-Control-Allow-Methods.
  std::string RESTMethods;
  // The tunnel's path, exactly: its preflights and the server's refusals.
  std::string TunnelPath;
  // "appserver/tunnel", as the dispatcher module finds it anywhere in a
  // path: a tunnel call there that IsCrossOriginTunnelCall accepts is
  // answered to any origin.
  std::string TunnelMarker;
  // What a tunnel preflight offers.
  std::string TunnelMethods;
  // Whether the call in a tunnel request's body is one answered to any
  // origin; it reads the body, which the policy does not. Must not raise.
  std::function<bool(const TWebRequest&)> IsCrossOriginTunnelCall;
  // The request headers a preflight allows: Access-Control-Allow-Headers.
  std::string AllowedHeaders;
  // Paths, exactly, whose every answer any origin may read.
  std::vector<std::string> ReadablePaths;
};

// The server class that aPath names: the text after the first occurrence of
// aMarker up to the next "/" or the end; empty when aMarker does not occur.
// The dispatcher module registers the class by it, and the policy lets any
// origin read the answer.
std::string_view ServerClassNameInPath(std::string_view aPath, std::string_view aMarker);

class TCrossOriginPolicy final : public ICrossOriginPolicy {
 public:
  explicit TCrossOriginPolicy(TCrossOriginPaths aPaths) : FPaths(std::move(aPaths)) {}

  void ApplyToAnswer(const TWebRequest& aRequest, TWebResponse& aResponse) const override;
  void ApplyToOwnAnswer(std::string_view aPath, TWebResponse& aResponse) const override;

 private:
  bool IsREST(std::string_view aPath) const { return aPath.starts_with(FPaths.RESTPrefix); }
  bool IsReadable(std::string_view aPath) const;
  void Preflight(std::string_view aMethods, TWebResponse& aResponse) const;

  const TCrossOriginPaths FPaths;
};
