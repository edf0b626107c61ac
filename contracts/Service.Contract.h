// The platform's service layer: the service module base that a service
// program derives from, the process-wide service application object that
// creates and runs it, and the queries whether a service is installed and
// whether it is running.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "contracts/Component.h"

// Control codes a service manager sends to a running service.
namespace ServiceControl {
inline constexpr std::uint32_t Stop = 1;
inline constexpr std::uint32_t Pause = 2;
inline constexpr std::uint32_t Continue = 3;
// Stop once the clients are done: keep serving what the service holds for
// them, take on nothing new, then stop. Sent by signal (SIGUSR2) on Linux.
inline constexpr std::uint32_t Drain = 4;
}  // namespace ServiceControl

// How the host's process ends, for whoever started it. A service manager
// that restarts a failed service stops retrying after a permanent failure
// (the systemd unit lists those in RestartPreventExitStatus).
namespace HostExitCode {
inline constexpr int Stopped = 0;
inline constexpr int Failed = 1;        // may pass on a retry: the port is taken, ...
inline constexpr int BadSwitch = 2;     // the command line is refused
inline constexpr int BadSetup = 3;      // the configuration file or a package is refused
inline constexpr int Permanent[] = {BadSwitch, BadSetup};
}  // namespace HostExitCode

// A file that the service manager reads for the installed service and
// hands it under Name (a systemd credential, LoadCredential=), so that it
// may be a file that only root may read.
// A file that is no Secret (a certificate) is handed over only when the
// service could not read it where it lies, so that the service reads it
// afresh when it changes.
struct TServiceCredential {
  std::string Name;
  std::filesystem::path File;  // absolute
  bool Secret = true;
};

enum class TServiceStatus { Stopped, StartPending, Running, PausePending, Paused, ContinuePending, StopPending };

// The base of every service module. Its events run on the service's thread,
// one at a time; each gets a flag, true on entry, that the handler may clear
// to decline the request. An error raised by a handler also declines it.
class TServiceModule : public TComponent {
 public:
  // The form of a control handler: one control code, no result.
  using TControlHandler = void (*)(std::uint32_t aControlCode);
  using TServiceEvent = std::function<void(TServiceModule& aSender, bool& aDone)>;

  TServiceModule(std::string aName, std::string aDisplayName);

  // The service name (the unit name without ".service") and the display name.
  const std::string& GetName() const { return FName; }
  void SetName(std::string aName) { FName = std::move(aName); }
  const std::string& GetDisplayName() const { return FDisplayName; }
  void SetDisplayName(std::string aDisplayName) { FDisplayName = std::move(aDisplayName); }

  // Parameters that the installed service gets on its command line.
  const std::vector<std::string>& GetInstallParameters() const { return FInstallParameters; }
  void SetInstallParameters(std::vector<std::string> aParameters) { FInstallParameters = std::move(aParameters); }

  // How long the service manager lets a stop take before it ends the
  // process; its own default when unset. Written into the installed unit.
  const std::optional<std::chrono::seconds>& GetStopTimeout() const { return FStopTimeout; }
  void SetStopTimeout(std::optional<std::chrono::seconds> aTimeout) { FStopTimeout = aTimeout; }

  // The files the installed service is handed; none by default. Written
  // into the installed unit; a manager without credentials ignores them.
  const std::vector<TServiceCredential>& GetCredentials() const { return FCredentials; }
  void SetCredentials(std::vector<TServiceCredential> aCredentials) { FCredentials = std::move(aCredentials); }

  TServiceStatus GetStatus() const { return FStatus; }

  // The handler the service application hands control codes to. It must
  // pass each code to this module's Controller.
  virtual TControlHandler GetServiceController() = 0;

  // Carries out one control code on the service's thread: stop (when
  // running or paused), drain (when running: OnDrain, which returns once
  // the service stopped; when paused, a stop), pause (when running),
  // continue (when paused); any
  // other code, or one that does not fit the status, is ignored. An error
  // from the handler is reported (OnControlFailed) and leaves the status as
  // it was.
  void Controller(std::uint32_t aControlCode);

  // Runs the start event. Raises the handler's error, or EAppServerError
  // when it declined; the status is then Stopped. Called by the service
  // application before it reports the service ready.
  void Start();

  TServiceEvent OnStart;
  TServiceEvent OnStop;
  // Drains, then stops; unset, a drain is a stop.
  TServiceEvent OnDrain;
  TServiceEvent OnPause;
  TServiceEvent OnContinue;
  // Where Controller reports a control that failed or was declined: stderr
  // when unset. Set by a service application whose service has no stderr.
  std::function<void(const std::string& aMessage)> OnControlFailed;

 private:
  // Runs aEvent through aPending; aDone on success, the old status otherwise.
  void Transition(const TServiceEvent& aEvent, const char* aRequest, TServiceStatus aPending, TServiceStatus aDone);

  std::string FName;
  std::string FDisplayName;
  std::vector<std::string> FInstallParameters;
  std::optional<std::chrono::seconds> FStopTimeout;
  std::vector<TServiceCredential> FCredentials;
  TServiceStatus FStatus = TServiceStatus::Stopped;
};

// The process-wide service application object. Used from the main thread.
class IServiceApplication {
 public:
  virtual ~IServiceApplication() = default;

  // When set, Initialize is left to Run. Nothing in the host sets it.
  virtual bool GetDelayInitialize() const = 0;
  virtual void SetDelayInitialize(bool aDelay) = 0;
  // True when the command line asks to install or uninstall the service.
  virtual bool GetInstalling() const = 0;

  // Prepares serving: from now on the control signals are left to Run, also
  // in every thread started later. Call before any serving thread starts.
  virtual void Initialize() = 0;
  // Creates the service module from aServiceModuleClass, which must make a
  // TServiceModule. Raises EAppServerError otherwise, or when one exists.
  virtual void CreateForm(const TComponentClass* aServiceModuleClass) = 0;
  // The text the service manager shows while the service runs.
  virtual void SetServingStatus(std::string aStatus) = 0;
  // Installs or uninstalls the module's service when installing; otherwise
  // starts the module, tells the service manager it is ready and carries
  // out controls until the module stops. Frees the module before returning,
  // on every path. Raises EAppServerError when the start, the install or
  // the uninstall fails.
  virtual void Run() = 0;
};

IServiceApplication& ServiceApplication();

// True when this process is the one the service manager started for the
// service aServiceName: under systemd the main process of its unit, told
// from the process's own control group and environment without the bus;
// under the service control manager the process it reports for the
// service. Every failure gives false.
bool IsServiceProcess(const std::string& aServiceName);
// True when the service manager reports the service aServiceName as running
// or starting. Every failure (no service manager, no such service, access
// denied) gives false. Safe from any thread.
bool IsServiceRunning(const std::string& aServiceName);
// True when the service aServiceName is installed: on Linux its unit file
// lies in the unit directory that "/install" writes to, on Windows the
// service control manager knows it. Every failure gives false. Safe from
// any thread.
bool IsServiceInstalled(const std::string& aServiceName);
