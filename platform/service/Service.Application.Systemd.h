// The service application object on Linux. Under systemd (Type=notify) and
// under the "console" switch alike it starts the service module, tells the
// service manager it is ready (sd_notify; nothing happens without
// NOTIFY_SOCKET) and turns signals into control codes for the module:
//
//   signal    control code            sent by
//   SIGTERM   ServiceControl::Stop      systemctl stop, kill
//   SIGINT    ServiceControl::Stop      Ctrl+C in a console
//   SIGTSTP   ServiceControl::Pause     kill -TSTP, Ctrl+Z in a console
//   SIGCONT   ServiceControl::Continue  kill -CONT, fg in a console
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
#include "contracts/Service.Contract.h"
#include "platform/service/Service.Installer.Systemd.h"

class TControlSignals;

class TServiceApplication_Systemd final : public IServiceApplication {
 public:
  TServiceApplication_Systemd(TCommandLine aCommandLine, TServiceInstaller_Systemd aInstaller);
  ~TServiceApplication_Systemd() override;

  bool GetDelayInitialize() const override { return FDelayInitialize; }
  void SetDelayInitialize(bool aDelay) override { FDelayInitialize = aDelay; }
  bool GetInstalling() const override;
  void Initialize() override;
  void CreateForm(const TComponentClass* aServiceModuleClass) override;
  void SetServingStatus(std::string aStatus) override { FServingStatus = std::move(aStatus); }
  void Run() override;

 private:
  void Serve(TServiceModule& aModule);
  // Tells the service manager and the console what the service does now.
  void Announce(const TServiceModule& aModule, const std::string& aState, const std::string& aStatus) const;

  TCommandLine FCommandLine;
  TServiceInstaller_Systemd FInstaller;
  bool FDelayInitialize = false;
  std::string FServingStatus = "Serving";
  std::unique_ptr<TControlSignals> FSignals;
  std::unique_ptr<TComponent> FModule;
};
