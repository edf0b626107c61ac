#include "platform/service/Service.Application.Win32.h"

#include <exception>
#include <iostream>
#include <optional>

#include "framework/Errors.h"
#include "framework/Platform.Win32.h"
#include "framework/Platform.h"
#include "platform/service/Service.Control.Manager.Win32.h"

namespace {

// The exit code a failed start reports as its service-specific code.
constexpr DWORD StartFailedExitCode = 1;
// The event ids in the Application event log.
constexpr DWORD StartFailedEventId = 1;
constexpr DWORD ControlFailedEventId = 2;
// Longer than a stop or pause takes at most: the web bridge gives the calls
// in flight a grace of 10 s.
constexpr DWORD PendingWaitHint = 15000;

struct TStateReport {
  TServiceStatus Status;
  DWORD State;
  bool Pending;             // the console hears nothing of it
  const char* ConsoleText;  // nullptr: the serving status
};

constexpr TStateReport StateReports[] = {
    {TServiceStatus::StartPending, SERVICE_START_PENDING, true, nullptr},
    {TServiceStatus::Running, SERVICE_RUNNING, false, nullptr},
    {TServiceStatus::PausePending, SERVICE_PAUSE_PENDING, true, nullptr},
    {TServiceStatus::Paused, SERVICE_PAUSED, false, "Paused, not serving"},
    {TServiceStatus::ContinuePending, SERVICE_CONTINUE_PENDING, true, nullptr},
    {TServiceStatus::StopPending, SERVICE_STOP_PENDING, true, nullptr},
    {TServiceStatus::Stopped, SERVICE_STOPPED, false, "Stopped"},
};

const TStateReport& StateReportOf(TServiceStatus aStatus) {
  for (const auto& report : StateReports) {
    if (report.Status == aStatus) return report;
  }
  return StateReports[0];
}

// The pending status a control code passes through, from the status it fits.
struct TControlStep {
  std::uint32_t ControlCode;
  TServiceStatus From;
  TServiceStatus Pending;
};

constexpr TControlStep ControlSteps[] = {
    {ServiceControl::Stop, TServiceStatus::Running, TServiceStatus::StopPending},
    {ServiceControl::Stop, TServiceStatus::Paused, TServiceStatus::StopPending},
    {ServiceControl::Pause, TServiceStatus::Running, TServiceStatus::PausePending},
    {ServiceControl::Continue, TServiceStatus::Paused, TServiceStatus::ContinuePending},
};

std::optional<TServiceStatus> PendingStatus(std::uint32_t aControlCode, TServiceStatus aStatus) {
  for (const auto& step : ControlSteps) {
    if (step.ControlCode == aControlCode && step.From == aStatus) return step.Pending;
  }
  return std::nullopt;
}

// The manager's controls that the service carries out; it answers
// SERVICE_CONTROL_INTERROGATE itself and refuses every other one.
struct TManagerControl {
  DWORD Control;
  std::uint32_t ControlCode;
};

constexpr TManagerControl ManagerControls[] = {
    {SERVICE_CONTROL_STOP, ServiceControl::Stop},
    {SERVICE_CONTROL_PAUSE, ServiceControl::Pause},
    {SERVICE_CONTROL_CONTINUE, ServiceControl::Continue},
};

// The console's events that stop a service serving in the foreground.
constexpr DWORD ConsoleStopEvents[] = {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT};

struct TEventSourceClose {
  void operator()(HANDLE aSource) const noexcept { DeregisterEventSource(aSource); }
};

// An event in the Application event log, from the source aSourceName, and
// on stderr. Nothing registers a message file for the source, so the event
// viewer shows the text as the event's own data.
void ReportToEventLog(const std::wstring& aSourceName, WORD aType, DWORD aEventId, const std::string& aMessage) {
  std::cerr << aMessage << std::endl;
  const std::unique_ptr<void, TEventSourceClose> source(RegisterEventSourceW(nullptr, aSourceName.c_str()));
  if (!source) return;
  const std::wstring text = WideText(aMessage);
  LPCWSTR strings[] = {text.c_str()};
  ReportEventW(source.get(), aType, 0, aEventId, nullptr, 1, 0, strings, nullptr);
}

// The one application that serves; the manager's and the console's
// callbacks are plain functions.
TServiceApplication_Win32* ServingApplication = nullptr;

// The console handler, installed while serving in the foreground.
class TConsoleControl {
 public:
  explicit TConsoleControl(PHANDLER_ROUTINE aHandler) : FHandler(aHandler) {
    if (!SetConsoleCtrlHandler(FHandler, TRUE)) {
      throw EAppServerError("Cannot receive the console's Ctrl+C: " + SystemErrorText(GetLastError()));
    }
  }
  ~TConsoleControl() { SetConsoleCtrlHandler(FHandler, FALSE); }
  TConsoleControl(const TConsoleControl&) = delete;
  TConsoleControl& operator=(const TConsoleControl&) = delete;

 private:
  PHANDLER_ROUTINE FHandler;
};

}  // namespace

void TControlQueue::Put(std::uint32_t aControlCode) {
  {
    std::lock_guard lock(FLock);
    FCodes.push_back(aControlCode);
  }
  FChanged.notify_all();
}

std::uint32_t TControlQueue::Take() {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [this] { return !FCodes.empty(); });
  const std::uint32_t code = FCodes.front();
  FCodes.pop_front();
  return code;
}

void TControlQueue::MarkStopped() {
  {
    std::lock_guard lock(FLock);
    FStopped = true;
  }
  FChanged.notify_all();
}

bool TControlQueue::WaitUntilStopped(DWORD aTimeoutMilliseconds) {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, std::chrono::milliseconds(aTimeoutMilliseconds), [this] { return FStopped; });
}

TServiceApplication_Win32::TServiceApplication_Win32(TCommandLine aCommandLine)
    : TServiceApplication(std::move(aCommandLine)) {}

TServiceApplication_Win32::~TServiceApplication_Win32() = default;

// Nothing to prepare: the manager's and the console's controls reach the
// service's thread through the queue, whatever threads exist.
void TServiceApplication_Win32::Initialize() {}

std::string TServiceApplication_Win32::Install(const TServiceModule& aModule) {
  return InstallService(
      {aModule.GetName(), aModule.GetDisplayName(), ExecutablePath(), aModule.GetInstallParameters()});
}

std::string TServiceApplication_Win32::Uninstall(const TServiceModule& aModule) {
  return UninstallService(aModule.GetName());
}

void TServiceApplication_Win32::Serve(TServiceModule& aModule) {
  if (!GetCommandLine().HasSwitch("console")) {
    ServeServiceManager(aModule);
    return;
  }
  ServingApplication = this;
  const TConsoleControl consoleControl(&ConsoleControlHandler);
  ServeControls(aModule);
  Report(aModule, TServiceStatus::Stopped);
}

void TServiceApplication_Win32::ServeServiceManager(TServiceModule& aModule) {
  ServingApplication = this;
  FServing = &aModule;
  // A service of its own process: the manager ignores the name here.
  std::wstring name = WideText(aModule.GetName());
  SERVICE_TABLE_ENTRYW services[] = {{name.data(), &ServiceMain}, {nullptr, nullptr}};
  const BOOL connected = StartServiceCtrlDispatcherW(services);
  const DWORD error = GetLastError();
  FServing = nullptr;
  if (!connected && error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    throw EAppServerError("Service \"" + aModule.GetName() +
                          "\" was not started by the service control manager, so it cannot serve as that service (" +
                          SystemErrorText(error) +
                          "); run it with /a for the service manager window, or /console to serve in the foreground");
  }
  if (!connected) {
    throw EAppServerError("Service \"" + aModule.GetName() +
                          "\" cannot connect to the service control manager: " + SystemErrorText(error));
  }
  // The dispatcher returns once ServiceMain reported the service stopped,
  // and the start error was set before that.
  if (!FStartError.empty()) throw EAppServerError(FStartError);
}

void WINAPI TServiceApplication_Win32::ServiceMain(DWORD aArgumentCount, LPWSTR* aArguments) {
  TServiceApplication_Win32& application = *ServingApplication;
  TServiceModule& module = *application.FServing;
  // The name the manager started it under, which the module's own may
  // differ from when the service was installed by hand.
  const std::wstring name = aArgumentCount > 0 ? std::wstring(aArguments[0]) : WideText(module.GetName());
  application.FStatusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), &ServiceControlHandler, &application);
  if (application.FStatusHandle == nullptr) {
    application.FStartError = "Service \"" + Utf8Text(name) +
                              "\" cannot register its control handler: " + SystemErrorText(GetLastError());
    return;
  }
  // A service has no stderr to read: a failed pause or continue goes to
  // the event log too.
  module.OnControlFailed = [name](const std::string& aMessage) {
    ReportToEventLog(name, EVENTLOG_WARNING_TYPE, ControlFailedEventId, aMessage);
  };
  try {
    application.ServeControls(module);
    application.Report(module, TServiceStatus::Stopped);
  } catch (const std::exception& error) {
    application.FStartError = error.what();
    ReportToEventLog(name, EVENTLOG_ERROR_TYPE, StartFailedEventId, application.FStartError);
    application.Report(module, TServiceStatus::Stopped, StartFailedExitCode);
  }
}

DWORD WINAPI TServiceApplication_Win32::ServiceControlHandler(DWORD aControl, DWORD, LPVOID, LPVOID aContext) {
  auto& application = *static_cast<TServiceApplication_Win32*>(aContext);
  if (aControl == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  for (const auto& control : ManagerControls) {
    if (control.Control == aControl) {
      // The manager answers ControlService (and sc) with the state reported
      // when this returns: the pending one, not the one before the control.
      application.ReportPendingFor(control.ControlCode);
      application.FControls.Put(control.ControlCode);
      return NO_ERROR;
    }
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

BOOL WINAPI TServiceApplication_Win32::ConsoleControlHandler(DWORD aEvent) {
  for (const DWORD stopEvent : ConsoleStopEvents) {
    if (stopEvent != aEvent) continue;
    ServingApplication->FControls.Put(ServiceControl::Stop);
    // A closing console ends the process once this returns: let the stop
    // finish first.
    if (aEvent == CTRL_CLOSE_EVENT) ServingApplication->FControls.WaitUntilStopped(PendingWaitHint);
    return TRUE;
  }
  return FALSE;
}

void TServiceApplication_Win32::ServeControls(TServiceModule& aModule) {
  const TServiceModule::TControlHandler controlHandler = aModule.GetServiceController();
  Report(aModule, TServiceStatus::StartPending);
  try {
    aModule.Start();
  } catch (const std::exception& error) {
    throw EAppServerError("Service \"" + aModule.GetName() + "\" failed to start: " + error.what());
  }
  Report(aModule, aModule.GetStatus());
  for (;;) {
    const std::uint32_t controlCode = FControls.Take();
    const std::optional<TServiceStatus> pending = PendingStatus(controlCode, aModule.GetStatus());
    if (!pending) continue;
    Report(aModule, *pending);
    controlHandler(controlCode);
    // Stopped is the caller's to report, as the last thing it does.
    if (aModule.GetStatus() == TServiceStatus::Stopped) return;
    // Reported even when unchanged: a failed pause leaves it running again.
    Report(aModule, aModule.GetStatus());
  }
}

void TServiceApplication_Win32::Report(const TServiceModule& aModule, TServiceStatus aStatus, DWORD aExitCode) {
  const TStateReport& report = StateReportOf(aStatus);
  if (!report.Pending && aExitCode == NO_ERROR && aStatus != FAnnounced) {
    std::cout << aModule.GetDisplayName() << ": " << (report.ConsoleText ? report.ConsoleText : GetServingStatus())
              << std::endl;
    FAnnounced = aStatus;
  }
  if (aStatus == TServiceStatus::Stopped) FControls.MarkStopped();
  ReportToManager(aStatus, aExitCode);
}

void TServiceApplication_Win32::ReportPendingFor(std::uint32_t aControlCode) {
  const std::lock_guard lock(FReportLock);
  if (const std::optional<TServiceStatus> pending = PendingStatus(aControlCode, FReported))
    ReportToManagerLocked(*pending, NO_ERROR);
}

void TServiceApplication_Win32::ReportToManager(TServiceStatus aStatus, DWORD aExitCode) {
  const std::lock_guard lock(FReportLock);
  ReportToManagerLocked(aStatus, aExitCode);
}

void TServiceApplication_Win32::ReportToManagerLocked(TServiceStatus aStatus, DWORD aExitCode) {
  FReported = aStatus;
  if (FStatusHandle == nullptr) return;
  const TStateReport& report = StateReportOf(aStatus);
  const bool stopped = aStatus == TServiceStatus::Stopped;
  FCheckPoint = report.Pending ? FCheckPoint + 1 : 0;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = report.State;
  status.dwControlsAccepted = report.Pending || stopped ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
  status.dwWin32ExitCode = aExitCode == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = aExitCode;
  status.dwCheckPoint = FCheckPoint;
  status.dwWaitHint = report.Pending ? PendingWaitHint : 0;
  // Once it hears "stopped" the manager may end the process: nothing of the
  // module is touched after this.
  SetServiceStatus(FStatusHandle, &status);
}

IServiceApplication& ServiceApplication() {
  static TServiceApplication_Win32 application(ProcessCommandLine());
  return application;
}
