/*
 * Renders the process's counters as one text in the Prometheus exposition format, built anew at
 * each call of HostMetricsText. TMetricsText gathers the text in FText; each writing function
 * announces a family and then adds its samples, an order the format needs because samples belong
 * to the family named before them. The numbers come from live sources read one after the other, so
 * figures from different families need not match to the unit.
 */
#include "web/AppServer.Metrics.h"

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "framework/Never.Destroyed.h"
#include "platform/methods/Method.Call.Statistics.h"
#include "platform/methods/Session.Manager.h"
#include "web/AppServer.Access.Log.h"
#include "web/AppServer.Host.Endpoints.h"

namespace {

using TLabels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes metric families, escaping what the format asks to be escaped.
class TMetricsText {
 public:
  void Family(std::string_view aName, std::string_view aType, std::string_view aHelp) {
    FText.append("# HELP ").append(aName).append(" ");
    Escape(aHelp, false);
    FText.append("\n# TYPE ").append(aName).append(" ").append(aType).append("\n");
  }
  // Labels come out as {tls="true"}; with none the braces are left out too. The labels are views,
  // so what they point to has to last until this call returns.
  template <class TValue>
  void Sample(std::string_view aName, TLabels aLabels, TValue aValue) {
    FText.append(aName);
    if (aLabels.size() != 0) {
      FText.append("{");
      bool first = true;
      for (const auto& [name, value] : aLabels) {
        FText.append(first ? "" : ",").append(name).append("=\"");
        Escape(value, true);
        FText.append("\"");
        first = false;
      }
      FText.append("}");
    }
    FText.append(" ").append(Number(aValue)).append("\n");
  }
  // A family of one unlabelled gauge.
  void Gauge(std::string_view aName, std::string_view aHelp, std::int64_t aValue) {
    Family(aName, "gauge", aHelp);
    Sample(aName, {}, aValue);
  }
  std::string Take() { return std::move(FText); }

  template <class TValue>
  static std::string Number(TValue aValue) {
    char digits[64];
    std::to_chars_result result;
    // Chosen at compile time, since std::to_chars takes a format for floating-point values and
    // none for integers. No precision is given, so the shortest digits that read back as the same
    // value are written.
    if constexpr (std::is_floating_point_v<TValue>) {
      // "0.0005", not "5e-04": the bounds read as they are documented.
      result = std::to_chars(std::begin(digits), std::end(digits), aValue, std::chars_format::fixed);
    } else {
      result = std::to_chars(std::begin(digits), std::end(digits), aValue);
    }
    return std::string(digits, result.ptr);
  }

 private:
  // Help text escapes backslash and line feed; label values double quotes too.
  void Escape(std::string_view aText, bool aLabelValue) {
    // Reads the source once and writes elsewhere, so an added backslash is not escaped again: a"b
    // in a label becomes a\"b, while in help text it stays as it is.
    for (const char character : aText) {
      if (character == '\\') {
        FText.append("\\\\");
      } else if (character == '\n') {
        FText.append("\\n");
      } else if (character == '"' && aLabelValue) {
        FText.append("\\\"");
      } else {
        FText.push_back(character);
      }
    }
  }
  std::string FText;
};

void WriteHTTPServer(TMetricsText& aText, const THTTPServerSnapshot& aSnapshot) {
  constexpr std::string_view duration = "appserver_request_duration_seconds";
  aText.Family(duration, "histogram",
               "Time from the first byte of a request to its answer being queued, for every request the HTTP "
               "server answered");
  // Each bucket of a histogram has to include all lower ones, while the snapshot counts them
  // apart: 3, 2 and 1 are written as 3, 5 and 6.
  std::uint64_t cumulative = 0;
  for (std::size_t index = 0; index < aSnapshot.LatencyBuckets.size(); ++index) {
    cumulative += aSnapshot.LatencyBuckets[index];
    // The bucket after the last bound has no upper limit and becomes +Inf. The text is held in a
    // named string because the label below is a view of it.
    const std::string bound = index < THTTPServerSnapshot::LatencyBounds.size()
                                  ? TMetricsText::Number(THTTPServerSnapshot::LatencyBounds[index])
                                  : std::string("+Inf");
    aText.Sample("appserver_request_duration_seconds_bucket", {{"le", bound}}, cumulative);
  }
  aText.Sample("appserver_request_duration_seconds_sum", {}, aSnapshot.LatencySumSeconds);
  aText.Sample("appserver_request_duration_seconds_count", {}, aSnapshot.LatencyCount);

  aText.Gauge("appserver_requests_in_flight", "Requests whose handler is running", aSnapshot.CallsRunning);
  aText.Family("appserver_connections_open", "gauge",
               "Client connections open, by whether they came to a TLS listener (handshakes under way included)");
  // TLS connections are part of the open count, so they are taken off here: 10 open with 4 over
  // TLS give 6 and 4.
  aText.Sample("appserver_connections_open", {{"tls", "false"}},
               aSnapshot.ConnectionsOpen - aSnapshot.TlsConnectionsOpen);
  aText.Sample("appserver_connections_open", {{"tls", "true"}}, aSnapshot.TlsConnectionsOpen);

  aText.Family("appserver_refusals_total", "counter",
               "Requests the HTTP server refused, and connections it closed, by itself, by reason: a limit, the "
               "client's share of the threads, a stop");
  // Reasons that have not occurred are written too, with 0, so each series exists from the first
  // scrape.
  for (std::size_t index = 0; index < HTTPRefusalCount; ++index) {
    aText.Sample("appserver_refusals_total", {{"reason", HTTPRefusalName(static_cast<THTTPRefusal>(index))}},
                 aSnapshot.Refusals[index]);
  }

  aText.Gauge("appserver_io_threads", "Network threads, one per lane", aSnapshot.IoThreads);
  aText.Gauge("appserver_helper_threads", "Helper threads alive, lent to a lane or idle", aSnapshot.HelperThreads);
  aText.Gauge("appserver_helper_threads_busy", "Helper threads lent to a lane whose threads were all held by calls",
              aSnapshot.HelperThreadsBusy);
}

void WriteMethodCalls(TMetricsText& aText) {
  aText.Family("appserver_requests_total", "counter",
               "Server method requests (REST and tunnel) by server class, method and status; a name that is not "
               "served counts as unknown");
  for (const TMethodCallCount& count : MethodCallCounts()) {
    // The temporary string that holds the status lives to the end of this statement, long enough
    // for the view in its label.
    aText.Sample("appserver_requests_total",
                 {{"class", count.ClassName}, {"method", count.MethodName}, {"status", TMetricsText::Number(count.Status)}},
                 count.Count);
  }
}

void WriteSessions(TMetricsText& aText) {
  // Current(): a scrape never creates the manager.
  const TSessionManager* sessions = TSessionManager::Current();
  // Sessions can end between the two reads. With 5 protected read first and 4 in all read next,
  // the unsigned difference would wrap to a huge number, so the probation sample below is held at
  // 0.
  const std::size_t protectedCount = sessions != nullptr ? sessions->GetProtectedSessionCount() : 0;
  const std::size_t all = sessions != nullptr ? sessions->GetSessionCount() : 0;
  aText.Family("appserver_sessions", "gauge", "Client sessions, by segment of the session table");
  // Counted one after the other while sessions come and go.
  aText.Sample("appserver_sessions", {{"segment", "probation"}}, all > protectedCount ? all - protectedCount : 0);
  aText.Sample("appserver_sessions", {{"segment", "protected"}}, protectedCount);
  aText.Gauge("appserver_prepared_commands", "Commands prepared through the tunnel, in all sessions",
              static_cast<std::int64_t>(sessions != nullptr ? sessions->GetPreparedCommandCount() : 0));
}

void WriteAccessLog(TMetricsText& aText) {
  aText.Family("appserver_log_lines_dropped_total", "counter",
               "Access log lines dropped because the log's output stayed blocked past its buffer");
  // A host without the access log never makes one for a scrape.
  aText.Sample("appserver_log_lines_dropped_total", {},
               GetHostEndpointOptions().AccessLog ? HostAccessLog().DroppedLines() : 0);
}

}  // namespace

// Returns a reference to the one shared pointer, so those who count and the scrape work on the
// same statistics.
const std::shared_ptr<THTTPServerStatistics>& HostHTTPStatistics() {
  // A call that a stop abandoned may still count at exit.
  static TNeverDestroyed<std::shared_ptr<THTTPServerStatistics>> statistics(std::make_shared<THTTPServerStatistics>());
  return statistics.Value;
}

std::string HostMetricsText() {
  TMetricsText text;
  WriteMethodCalls(text);
  WriteHTTPServer(text, HostHTTPStatistics()->Snapshot());
  WriteSessions(text);
  WriteAccessLog(text);
  return text.Take();
}
