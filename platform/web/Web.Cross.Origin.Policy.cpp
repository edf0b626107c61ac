#include "platform/web/Web.Cross.Origin.Policy.h"

#include <algorithm>

namespace {

constexpr std::string_view AllowOrigin = "access-control-allow-origin";

void AllowAnyOrigin(TWebResponse& aResponse) { aResponse.SetCustomHeader(std::string(AllowOrigin), "*"); }

}  // namespace

std::string_view ServerClassNameInPath(std::string_view aPath, std::string_view aMarker) {
  const std::size_t marker = aPath.find(aMarker);
  if (marker == std::string_view::npos) return {};
  const std::size_t start = marker + aMarker.size();
  const std::size_t end = aPath.find('/', start);
  return aPath.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool TCrossOriginPolicy::IsReadable(std::string_view aPath) const {
  return std::find(FPaths.ReadablePaths.begin(), FPaths.ReadablePaths.end(), aPath) != FPaths.ReadablePaths.end();
}

void TCrossOriginPolicy::Preflight(std::string_view aMethods, TWebResponse& aResponse) const {
  // Any origin, whether or not the path names a server class: without it a
  // browser sends no request with a JSON body or the session header at all.
  AllowAnyOrigin(aResponse);
  aResponse.SetCustomHeader("access-control-allow-methods", std::string(aMethods));
  aResponse.SetCustomHeader("access-control-allow-headers", FPaths.AllowedHeaders);
  aResponse.SetCustomHeader("access-control-max-age", "600");
}

void TCrossOriginPolicy::ApplyToAnswer(const TWebRequest& aRequest, TWebResponse& aResponse) const {
  const std::string_view path = aRequest.PathInfo;
  const bool rest = IsREST(path);
  const bool tunnel = path == FPaths.TunnelPath;
  if (aRequest.Method == "OPTIONS" && (rest || tunnel)) {
    Preflight(rest ? FPaths.RESTMethods : FPaths.TunnelMethods, aResponse);
    return;
  }
  const bool namesClass = !ServerClassNameInPath(path, FPaths.RESTMarker).empty();
  const bool tunnelCall =
      path.find(FPaths.TunnelMarker) != std::string_view::npos && FPaths.IsCrossOriginTunnelCall(aRequest);
  if (namesClass || tunnelCall || IsReadable(path)) {
    AllowAnyOrigin(aResponse);
  }
}

void TCrossOriginPolicy::ApplyToOwnAnswer(std::string_view aPath, TWebResponse& aResponse) const {
  // The request was not read, so what it calls is unknown: every request
  // on the method paths may read why the server refused it.
  if (aPath.empty()) return;
  if (IsREST(aPath) || aPath.starts_with(FPaths.TunnelPath) || IsReadable(aPath)) AllowAnyOrigin(aResponse);
}
