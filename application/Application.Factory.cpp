/*
 * Keeps one process-wide application behind a mutex and runs either it or the one passed to Start.
 */
#include "application/Application.Factory.h"

#include <mutex>
#include <utility>

#include "framework/Errors.h"

namespace {

std::mutex RegisteredLock;
// Released at process end.
std::shared_ptr<IApplication> RegisteredApplication;

}  // namespace

void TApplicationFactory::Register(std::shared_ptr<IApplication> aApp) {
  std::lock_guard lock(RegisteredLock);
  // Registering an empty pointer leaves the slot free for a later call.
  if (RegisteredApplication) throw EAppServerError("Application already registered");
  RegisteredApplication = std::move(aApp);
}

void TApplicationFactory::Start(std::shared_ptr<IApplication> aApp) {
  std::shared_ptr<IApplication> application = std::move(aApp);
  if (!application) {
    // The lock covers only the copy, so it is not held while Run blocks.
    std::lock_guard lock(RegisteredLock);
    application = RegisteredApplication;
  }
  if (!application) throw EAppServerError("Application is unregister");
  application->Run();
}
