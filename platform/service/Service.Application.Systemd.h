// The service application object on Linux. Under systemd (Type=notify) and
// under the "console" switch alike it starts the service module, tells the
// service manager it is ready (sd_notify; nothing happens without
// NOTIFY_SOCKET) and turns signals into control codes for the module:
//
//   signal    control code            sent by
//   SIGTERM   ServiceControl::Stop      systemctl stop, kill
//   SIGINT    ServiceControl::Stop      Ctrl+C in a console
//   SIGHUP    ServiceControl::Stop      the console's terminal closing
//   SIGQUIT   ServiceControl::Stop      Ctrl+\ in a console
//   SIGTSTP   ServiceControl::Pause     systemctl kill -s SIGTSTP, Ctrl+Z
//   SIGCONT   ServiceControl::Continue  systemctl kill -s SIGCONT, kill -CONT
//   SIGUSR2   ServiceControl::Drain     systemctl kill -s SIGUSR2, kill -USR2
//   SIGUSR1   the reload: reopens the   systemctl reload, logrotate
//             log files, reads the TLS
//             files again
//
// Since SIGTSTP is read, not obeyed, Ctrl+Z pauses the service but does not
// stop the process: the shell keeps waiting for it, so "fg" cannot be typed
// there; continue it from elsewhere with kill -CONT.
//
// The signals are blocked and read from a signalfd on the service's thread,
// so no work happens in a signal handler. With "install" or "uninstall" on
// the command line it installs or uninstalls the module's systemd unit.
//
// Its source file is the systemd side of contracts/Service.Contract.h: it
// also defines ServiceApplication() and IsServiceRunning(). Another platform
// puts a file of its own in its place.
#pragma once

#include <memory>
#include <string>

#include "contracts/Command.Line.h"
#include "platform/service/Service.Application.h"
#include "platform/service/Service.Installer.Systemd.h"

class TControlSignals;

class TServiceApplication_Systemd final : public TServiceApplication {
 public:
  TServiceApplication_Systemd(TCommandLine aCommandLine, TServiceInstaller_Systemd aInstaller);
  ~TServiceApplication_Systemd() override;

  void Initialize() override;

 private:
  std::string Install(const TServiceModule& aModule) override;
  std::string Uninstall(const TServiceModule& aModule) override;
  void Serve(TServiceModule& aModule) override;
  // Tells the service manager and the console what the service does now.
  void Announce(const TServiceModule& aModule, const std::string& aState, const std::string& aStatus) const;

  TServiceInstaller_Systemd FInstaller;
  std::unique_ptr<TControlSignals> FSignals;
};
