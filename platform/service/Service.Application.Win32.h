// The service application object on Windows. Started by the service control
// manager it connects to it (StartServiceCtrlDispatcherW), registers a
// control handler and reports each change of the module's status:
//
//   module status     reported state           controls accepted
//   StartPending      SERVICE_START_PENDING    none
//   Running           SERVICE_RUNNING          stop, pause and continue
//   PausePending      SERVICE_PAUSE_PENDING    none
//   Paused            SERVICE_PAUSED           stop, pause and continue
//   ContinuePending   SERVICE_CONTINUE_PENDING none
//   StopPending       SERVICE_STOP_PENDING     none
//   Stopped           SERVICE_STOPPED          none
//
// Each pending report carries the next checkpoint and a wait hint of 15 s,
// longer than the grace a stop or pause gives the calls in flight.
// The manager's handler reports the control's pending state, so that the
// manager's answer to the control shows it, and queues the control code; the
// service's thread
// takes the codes one at a time and passes each to the module's control
// handler, so the module's events never overlap. A failed start ends as
// SERVICE_STOPPED with the service-specific exit code 1, and its message
// goes to the Application event log (source: the service name, event 1, an
// error) and to stderr; so does the message of a failed pause or continue
// (event 2, a warning), after which the service stays as it was. Under the
// "console" switch it serves in the foreground instead, and Ctrl+C,
// Ctrl+Break and closing the console stop it. With "install" or
// "uninstall" on the command line it installs or uninstalls the service.
//
// Its source file is the Windows side of contracts/Service.Contract.h with
// Service.Control.Manager.Win32.cpp, which defines IsServiceRunning().
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "contracts/Command.Line.h"
#include "platform/service/Service.Application.h"

// The control codes on their way to the service's thread.
class TControlQueue {
 public:
  void Put(std::uint32_t aControlCode);
  std::uint32_t Take();
  // The service has stopped: wakes whoever waits for it.
  void MarkStopped();
  // False when the service still runs after aTimeout.
  bool WaitUntilStopped(DWORD aTimeoutMilliseconds);

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::uint32_t> FCodes;
  bool FStopped = false;
};

class TServiceApplication_Win32 final : public TServiceApplication {
 public:
  explicit TServiceApplication_Win32(TCommandLine aCommandLine);
  ~TServiceApplication_Win32() override;

  void Initialize() override;

 private:
  std::string Install(const TServiceModule& aModule) override;
  std::string Uninstall(const TServiceModule& aModule) override;
  // In the console under "console", else for the service control manager.
  void Serve(TServiceModule& aModule) override;
  static void WINAPI ServiceMain(DWORD aArgumentCount, LPWSTR* aArguments);
  static DWORD WINAPI ServiceControlHandler(DWORD aControl, DWORD aEventType, LPVOID aEventData, LPVOID aContext);
  static BOOL WINAPI ConsoleControlHandler(DWORD aEvent);

  // Connects to the service control manager; returns when the service stopped.
  void ServeServiceManager(TServiceModule& aModule);
  // On the service's thread: starts the module, then carries out the
  // queued controls until it stops. Raises the start's error.
  void ServeControls(TServiceModule& aModule);
  // Tells the service control manager (when it started the service) and
  // the console that the service is in aStatus now; aExitCode is the
  // service-specific code of a failed start.
  void Report(const TServiceModule& aModule, TServiceStatus aStatus, DWORD aExitCode = NO_ERROR);
  // On the manager's thread, before a control is queued: reports the
  // pending status the control passes through from the status last
  // reported, if it fits that status.
  void ReportPendingFor(std::uint32_t aControlCode);
  // The manager's part of Report, from either thread.
  void ReportToManager(TServiceStatus aStatus, DWORD aExitCode);
  void ReportToManagerLocked(TServiceStatus aStatus, DWORD aExitCode);

  TControlQueue FControls;
  // Set in ServiceMain while the manager runs the service.
  SERVICE_STATUS_HANDLE FStatusHandle = nullptr;
  // The manager's thread and the service's both report: the last status
  // reported and the checkpoint are theirs under FReportLock.
  std::mutex FReportLock;
  TServiceStatus FReported = TServiceStatus::Stopped;
  DWORD FCheckPoint = 0;
  TServiceModule* FServing = nullptr;
  std::string FStartError;
  TServiceStatus FAnnounced = TServiceStatus::Stopped;
};
