/*
 * Answers requests for the host's health, metrics and API description from counts and registries
 * already in the process. DispatchRequest takes a copy of the options under their lock, compares
 * the path with each endpoint that is on, and either declines with false or fills the response.
 * The same path builder feeds the cross-origin list and the stop answer, so the paths in the three
 * places cannot drift apart.
 */
#include "web/AppServer.Host.Endpoints.h"

#include <boost/json/object.hpp>

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "framework/Catalog.h"
#include "framework/Json.Writer.h"
#include "framework/Package.Loader.h"
#include "platform/methods/HTTP.Method.Description.h"
#include "platform/methods/HTTP.Method.Dispatcher.h"
#include "platform/web/Web.Errors.h"
#include "web/AppServer.Drain.h"
#include "web/AppServer.Metrics.h"

namespace {

constexpr std::string_view HealthName = "health";
constexpr std::string_view DescriptionName = "openapi.json";
constexpr std::string_view MetricsName = "metrics";
constexpr std::string_view EndpointVerbs = "GET, HEAD";

std::mutex GHostEndpointOptionsLock;
THostEndpointOptions GHostEndpointOptions;

// No slash is added between the two, so ServerContext has to end in one for "/appserver/health" to
// come out.
std::string EndpointPath(std::string_view aName) { return std::string("/").append(ServerContext).append(aName); }

void AnswerJson(TWebResponse& aResponse, std::string aContent) {
  aResponse.StatusCode = 200;
  aResponse.ContentType = "application/json";
  aResponse.Content = std::move(aContent);
}

}  // namespace

void SetHostEndpointOptions(const THostEndpointOptions& aOptions) {
  std::lock_guard lock(GHostEndpointOptionsLock);
  GHostEndpointOptions = aOptions;
}

THostEndpointOptions GetHostEndpointOptions() {
  std::lock_guard lock(GHostEndpointOptionsLock);
  return GHostEndpointOptions;
}

std::vector<std::string> CrossOriginEndpointPaths() { return {EndpointPath(HealthName), EndpointPath(DescriptionName)}; }

THTTPStopAnswer StoppingHealthAnswer() {
  return {EndpointPath(HealthName), SerializeJson(boost::json::object{{"status", "stopping"}})};
}

bool THostEndpoints::DispatchRequest(TWebRequest& aRequest, TWebResponse& aResponse) {
  const std::string_view path = aRequest.PathInfo;
  // One copy serves the three tests, so a change made meanwhile cannot mix old and new options.
  const THostEndpointOptions served = GetHostEndpointOptions();
  const bool health = served.Health && path == EndpointPath(HealthName);
  const bool description = served.Description && path == EndpointPath(DescriptionName);
  const bool metrics = served.Metrics && path == EndpointPath(MetricsName);
  // Declined before the method is looked at, so a switched-off endpoint gets false for any method,
  // not a 405.
  if (!health && !description && !metrics) return false;
  if (aRequest.Method != "GET" && aRequest.Method != "HEAD") {
    RaiseMethodNotAllowed(aRequest, EndpointVerbs);
  }
  if (health) {
    // The optional is tested, not the number in it: a drain with 0 sessions left still answers
    // 503.
    if (const std::optional<std::size_t> inUse = DrainingSessionsInUse()) {
      // A load balancer's check takes the host out of the rotation of new
      // clients; the count tells an operator how far the drain has come.
      AnswerJson(aResponse, SerializeJson(boost::json::object{{"status", "draining"}, {"sessions", *inUse}}));
      // Has to follow AnswerJson, which sets 200.
      aResponse.StatusCode = 503;
      return true;
    }
    AnswerJson(aResponse, SerializeJson(boost::json::object{
                              {"status", "serving"},
                              {"packages", TPackageLoader::GetLoadedCount()},
                              {"serverClasses", TServerMethodFactory::Instance().GetRegistrationCount()}}));
  } else if (metrics) {
    aResponse.StatusCode = 200;
    aResponse.ContentType = MetricsContentType;
    aResponse.Content = HostMetricsText();
  } else {
    AnswerJson(aResponse, OpenAPIDocumentOf(TServerMethodFactory::Instance()));
  }
  return true;
}
