// systemd's manager over D-Bus (sd-bus): the state of a unit, and
// reloading, enabling and disabling unit files. One connection per object;
// every bus handle, message and error is released on every path.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/Errors.h"

struct sd_bus;

// systemd cannot be reached: no bus, or no systemd on it.
class ESystemdUnreachable : public EAppServerError {
 public:
  using EAppServerError::EAppServerError;
};

// What systemd says of a loaded service unit.
struct TUnitState {
  std::string ActiveState;  // "active", "activating", ...
  std::string SubState;     // "running", "auto-restart", ...
  std::string StatusText;   // the service's own STATUS= text
};

class TSystemdManager {
 public:
  // Connects to the D-Bus at aBusAddress ("unix:path=..."), or to the
  // system bus when it is empty. Raises ESystemdUnreachable with the reason.
  explicit TSystemdManager(const std::string& aBusAddress = {});
  ~TSystemdManager();
  TSystemdManager(const TSystemdManager&) = delete;
  TSystemdManager& operator=(const TSystemdManager&) = delete;

  // Each call raises ESystemdUnreachable when systemd is not on the bus,
  // and EAppServerError with systemd's reason when it refuses.

  // The state of a loaded service unit; a unit that is not loaded is refused.
  TUnitState GetUnitState(const std::string& aUnitName);
  // Makes systemd read its unit files again.
  void Reload();
  // Enables or disables the unit file aUnitName (its [Install] links).
  void EnableUnitFile(const std::string& aUnitName);
  void DisableUnitFile(const std::string& aUnitName);

 private:
  struct TBusRelease {
    void operator()(sd_bus* aBus) const noexcept;
  };
  std::unique_ptr<sd_bus, TBusRelease> FBus;
};

// How the status text of a paused service starts; the service sets it, and
// IsServiceRunning reads it.
inline constexpr std::string_view PausedStatus = "Paused";

// True when the unit's service has a process, paused or not, or is being
// started: active, reloading, or activating but not only waiting out
// RestartSec (sub state "auto-restart", and "auto-restart-queued" on newer
// systemd), when no process of it is left.
bool ServiceProcessRuns(const TUnitState& aState);

// True when systemd on the bus aBusAddress (empty: the system bus) reports
// the process of the unit "<aServiceName>.service" running, unless the
// service says it is paused (its status text starts with PausedStatus:
// systemd has no paused state). Every failure gives false.
bool IsServiceRunning(const std::string& aServiceName, const std::string& aBusAddress);
