// The host's metrics in the Prometheus text format (version 0.0.4), served
// at /appserver/metrics (AppServer.Host.Endpoints.h): what the HTTP server
// counted, the server method calls by class, method and status, and the
// sessions and prepared commands the session manager holds. The names and
// their labels are listed in docs/observability.md.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/HTTP.Server.Statistics.h"

// The content type of the text.
inline constexpr std::string_view MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What every bridge of this process counts into, so that the counts go on
// across a stop and a restart. Any thread.
const std::shared_ptr<THTTPServerStatistics>& HostHTTPStatistics();

// The metrics as they stand now. Creates no session, nor the session
// manager. Any thread.
std::string HostMetricsText();
