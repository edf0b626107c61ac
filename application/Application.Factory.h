// One way to start an application without knowing whether it is a window
// program or a service program: the IApplication interface that each kind
// implements, and TApplicationFactory, through which the host starts one.
#pragma once

#include <memory>

#include "contracts/Component.h"

// A runnable application; shared by reference, released with its last one.
class IApplication {
 public:
  virtual ~IApplication() = default;
  // The component class (main window or service module) that Run creates.
  virtual const TComponentClass* GetInstanceClass() const = 0;
  // Initialises the application, creates its instance of that class and
  // runs until the application ends. Raises what the platform raises.
  virtual void Run() = 0;
};

// Class operations only; call them from the main thread.
class TApplicationFactory {
 public:
  TApplicationFactory() = delete;

  // Stores aApp as the registered application. Raises EAppServerError
  // "Application already registered", keeping the first, when one is.
  static void Register(std::shared_ptr<IApplication> aApp);
  // Runs aApp, or the registered application when aApp is empty, and
  // returns when its Run returns. Raises EAppServerError "Application is
  // unregister" when both are empty. Holds its own reference for the length
  // of the call only.
  static void Start(std::shared_ptr<IApplication> aApp);
};
