// Draining the host before a planned stop: it keeps serving every session
// it holds while their clients call, and starts no new one (the session
// manager refuses with 503, Retry-After and Connection: close, and the
// health check answers 503 {"status":"draining","sessions":N}), so that a
// load balancer sends new clients to other hosts. The drain ends once no
// session has been used for the idle time, or after the longest drain; the
// stop then follows with its grace, as any stop does.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

struct TDrainSettings {
  // Whether a stop (SIGTERM, systemctl stop, the service control manager's
  // stop) drains first; SIGUSR2 always drains.
  bool OnStop = false;
  // A session unused this long is taken as done: its client would have
  // called again by now. Ten seconds: twenty times the half second between
  // the calls of an interactive client, and short enough that a rolling
  // restart of a host takes about that when its clients leave.
  std::chrono::milliseconds Idle{10 * 1000};
  // A drain lasts no longer, however busy its sessions: five minutes, so
  // that a restart of a whole fleet, host after host, takes a bounded time;
  // a session still in use then loses its state, as on a stop.
  std::chrono::milliseconds Longest{5 * 60 * 1000};
};

// How a drain ended.
struct TDrainResult {
  std::chrono::milliseconds Took{0};
  // The sessions still in use when the longest drain cut it short; 0 when
  // it ended because none was.
  std::size_t SessionsInUse = 0;
};

// Drains with aSettings and returns once the drain ends, on the service's
// thread: the session manager takes no new session from now on until
// EndHostDrain. Any thread may read DrainingSessionsInUse meanwhile.
TDrainResult DrainHost(const TDrainSettings& aSettings);
// The sessions in use while the host drains (used within its idle time);
// none when it does not drain. Any thread.
std::optional<std::size_t> DrainingSessionsInUse();
// The host takes new sessions again. Called by the bridge that stops.
void EndHostDrain();
