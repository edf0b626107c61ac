// What the service application objects of every platform share: the flags
// and the serving status they keep, the one service module they create, and
// the run that installs, uninstalls or serves it as the command line asks.
// Each platform's object says how it installs, uninstalls and serves.
#pragma once

#include <memory>
#include <string>

#include "contracts/Command.Line.h"
#include "contracts/Service.Contract.h"

class TServiceApplication : public IServiceApplication {
 public:
  explicit TServiceApplication(TCommandLine aCommandLine) : FCommandLine(std::move(aCommandLine)) {}

  bool GetDelayInitialize() const override { return FDelayInitialize; }
  void SetDelayInitialize(bool aDelay) override { FDelayInitialize = aDelay; }
  bool GetInstalling() const override;
  void CreateForm(const TComponentClass* aServiceModuleClass) override;
  void SetServingStatus(std::string aStatus) override { FServingStatus = std::move(aStatus); }
  // Prints what Install or Uninstall did, or serves; frees the module on
  // every path.
  void Run() override;

 protected:
  const TCommandLine& GetCommandLine() const { return FCommandLine; }
  const std::string& GetServingStatus() const { return FServingStatus; }

  // Each returns what was done, for the user, and raises EAppServerError.
  virtual std::string Install(const TServiceModule& aModule) = 0;
  virtual std::string Uninstall(const TServiceModule& aModule) = 0;
  // Starts the module and carries out controls until it stops. Raises the
  // start's error.
  virtual void Serve(TServiceModule& aModule) = 0;

 private:
  TCommandLine FCommandLine;
  bool FDelayInitialize = false;
  std::string FServingStatus = "Serving";
  std::unique_ptr<TComponent> FModule;
};
