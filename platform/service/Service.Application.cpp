/*
 * Creates one service module and runs it as the command line asks. CreateForm builds the component
 * and keeps it in FModule; Run moves it out and passes it to Install, Uninstall or Serve, which
 * the platform's class defines. CreateForm therefore has to come before Run, and a further Run
 * needs a new CreateForm.
 */
#include "platform/service/Service.Application.h"

#include <iostream>

#include "framework/Errors.h"

bool TServiceApplication::GetInstalling() const {
  return FCommandLine.HasSwitch("install") || FCommandLine.HasSwitch("uninstall");
}

void TServiceApplication::CreateForm(const TComponentClass* aServiceModuleClass) {
  if (aServiceModuleClass == nullptr) throw EAppServerError("Cannot create a service module without its class");
  const std::string className(aServiceModuleClass->ClassName);
  if (FModule) {
    throw EAppServerError("Cannot create service module " + className + ": this service application runs one module");
  }
  std::unique_ptr<TComponent> component = aServiceModuleClass->Create();
  if (dynamic_cast<TServiceModule*>(component.get()) == nullptr) {
    throw EAppServerError("Cannot run " + className + " as a service: it is not a service module");
  }
  // Kept only after the check, so a refused component is freed by the throw and FModule stays
  // empty for another attempt.
  FModule = std::move(component);
}

void TServiceApplication::Run() {
  // Ours until Run returns or raises, so nothing it serves outlives Run.
  const std::unique_ptr<TComponent> component = std::move(FModule);
  auto* module = dynamic_cast<TServiceModule*>(component.get());
  if (module == nullptr) throw EAppServerError("The service application has no service module to run");
  if (FCommandLine.HasSwitch("install")) {
    std::cout << Install(*module) << std::endl;
  } else if (FCommandLine.HasSwitch("uninstall")) {
    std::cout << Uninstall(*module) << std::endl;
  } else {
    Serve(*module);
  }
}
