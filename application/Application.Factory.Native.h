// The three kinds of application the host can start: the window program,
// the service program, and the dual one that picks one of them once, at
// construction, from the command line and the state of the service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "application/Application.Factory.h"
#include "contracts/Command.Line.h"
#include "contracts/Component.h"

// Runs the window program on the platform's desktop application object.
class TApplication_Form final : public IApplication {
 public:
  explicit TApplication_Form(const TComponentClass* aInstanceClass) : FInstanceClass(aInstanceClass) {}
  const TComponentClass* GetInstanceClass() const override { return FInstanceClass; }
  void Run() override;

 private:
  const TComponentClass* FInstanceClass;
};

// Runs the service program on the platform's service application object.
class TApplication_WinService final : public IApplication {
 public:
  explicit TApplication_WinService(const TComponentClass* aInstanceClass) : FInstanceClass(aInstanceClass) {}
  const TComponentClass* GetInstanceClass() const override { return FInstanceClass; }
  void Run() override;

 private:
  const TComponentClass* FInstanceClass;
};

// What the decision asks of the service manager about the service of a name.
struct TServiceStateQuery {
  // Whether this process is the one the service manager started for it,
  // told from the process itself.
  std::function<bool(const std::string& aServiceName)> IsServiceProcess;
  // Whether it is running or starting; it may ask the service manager.
  std::function<bool(const std::string& aServiceName)> IsServiceRunning;
};

// Decides once, in its constructor, between the window and the service
// program, and keeps only the one chosen. The window program runs when:
//   - the command line carries "a"; otherwise not when it carries
//     "install", "uninstall" or "console";
//   - otherwise not when this process is the one the service manager
//     started for the service, whatever it may report (under systemd a
//     dynamic user cannot reach the system bus);
//   - otherwise when the service is not running or starting. The service
//     is "VarnAppServer_<value>" when "name" is given, else the service
//     class name without its first character.
class TApplication_Dual_Form_Service final : public IApplication {
 public:
  TApplication_Dual_Form_Service(std::shared_ptr<IApplication> aFormApp, std::shared_ptr<IApplication> aWinServiceApp,
                                 const TCommandLine& aCommandLine = ProcessCommandLine(),
                                 const TServiceStateQuery& aServiceState = DefaultServiceStateQuery());
  const TComponentClass* GetInstanceClass() const override { return FActiveApp->GetInstanceClass(); }
  void Run() override { FActiveApp->Run(); }

 private:
  // True for the window program. A failed query counts as a service that is
  // not running.
  static bool ShouldRunAsForm(const IApplication& aWinServiceApp, const TCommandLine& aCommandLine,
                              const TServiceStateQuery& aServiceState);
  static TServiceStateQuery DefaultServiceStateQuery();

  std::shared_ptr<IApplication> FActiveApp;
};
