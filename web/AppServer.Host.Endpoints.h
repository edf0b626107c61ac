// The host's own endpoints beside the server methods: its health at
// /appserver/health, its metrics at /appserver/metrics
// (AppServer.Metrics.h) and the description of what it serves at
// /appserver/openapi.json (platform/methods/HTTP.Method.Description.h).
// None creates a session or runs server class code. While the host drains
// its sessions (AppServer.Drain.h), the health check answers 503
// {"status":"draining","sessions":N}. While a stop drains its calls,
// the HTTP server answers the health check by itself, with the body that
// the bridge names for it from here (StoppingHealthAnswer).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "contracts/Component.h"
#include "contracts/Web.Contract.h"
#include "platform/http/HTTP.Bridge.Server.h"
#include "platform/web/Web.Module.Base.h"
#include "web/AppServer.Access.Log.h"

// What the host serves and records beside the server methods; each is on
// unless switched off.
struct THostEndpointOptions {
  bool Health = true;       // GET /appserver/health
  bool Description = true;  // GET /appserver/openapi.json
  bool Metrics = true;      // GET /appserver/metrics
  bool AccessLog = true;    // a line per request on standard output (AppServer.Access.Log.h)
  // The access log's lines that may wait for a blocked output before new
  // ones are dropped.
  std::size_t AccessLogBufferBytes = TAccessLog::DefaultBufferBytes;
};

// The endpoints of this process. Set before serving starts: a bridge reads
// them when it is created, every web module on each request. Any thread.
void SetHostEndpointOptions(const THostEndpointOptions& aOptions);
THostEndpointOptions GetHostEndpointOptions();

// The endpoints whose every answer a page on another origin may read:
// health and the description.
std::vector<std::string> CrossOriginEndpointPaths();

// What the HTTP server answers at the health path while a stop drains:
// 503 with {"status":"stopping"}.
THTTPStopAnswer StoppingHealthAnswer();

// Serves the endpoints that are on: GET (and HEAD) only, others get 405.
// Health: 200 with {"status":"serving","packages":N,"serverClasses":M}, the
// packages loaded and the catalog's registrations. Metrics: 200 with the
// text of HostMetricsText. Description: 200 with the OpenAPI document.
class THostEndpoints : public TComponent, public IWebDispatchTarget {
 public:
  bool DispatchRequest(TWebRequest& aRequest, TWebResponse& aResponse) override;
};
