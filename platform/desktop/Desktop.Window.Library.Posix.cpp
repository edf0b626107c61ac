// The host's side of the window library: DesktopApplication() and
// CreateFormWindow() reach the toolkit of libappserver-window.so, which lies
// beside the executable and comes in a package of its own
// (appserver-host-window), since it needs Qt. The library is loaded on the
// first use of a window, never before, and stays loaded until the process
// ends, for the toolkit keeps process-wide state.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "framework/Errors.h"
#include "framework/Package.Discovery.h"
#include "framework/Platform.h"
#include "platform/desktop/Desktop.Toolkit.h"

namespace {

constexpr char WindowLibraryName[] = "libappserver-window.so";
constexpr char WindowPackage[] = "appserver-host-window";
const std::string NoWindowAdvice = "Run \"appserver-host /console\" to serve without a window.";

// Code of the window library runs with the rights of the host, as a
// package's does: it must lie where only root or the host's user could
// replace it.
constexpr TGuardedFile GuardedWindowLibrary{"load the window library", "window library",
                                            "run code with the rights of this process", "libraries of their own"};

std::string CannotOpen(const std::string& aReason) {
  return "Cannot open the service manager window: " + aReason;
}

IDesktopToolkit& LoadToolkit() {
  const std::filesystem::path path = ExecutableDirectory() / WindowLibraryName;
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    throw EAppServerError(CannotOpen("its library " + path.string() + " is not installed; install the package " +
                                     WindowPackage + " (sudo apt-get install " + WindowPackage + "). " +
                                     NoWindowAdvice));
  RefuseUnsafeLocation(path, GuardedWindowLibrary);
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    throw EAppServerError(CannotOpen("its library " + path.string() + " does not load (" +
                                     (reason != nullptr ? reason : "unknown reason") + "); reinstall the package " +
                                     WindowPackage + ". " + NoWindowAdvice));
  }
  const auto entryPoint = reinterpret_cast<TDesktopToolkitEntryPoint>(::dlsym(library, DesktopToolkitEntryPoint));
  if (entryPoint == nullptr)
    throw EAppServerError(CannotOpen("its library " + path.string() + " has no entry point \"" +
                                     DesktopToolkitEntryPoint + "\", so it belongs to another version of the host; " +
                                     "reinstall the package " + WindowPackage + ". " + NoWindowAdvice));
  return *entryPoint();
}

// Loaded once; a load that failed is tried again on the next use.
IDesktopToolkit& Toolkit() {
  static IDesktopToolkit& toolkit = LoadToolkit();
  return toolkit;
}

// Stands for the toolkit's application object until the library is needed:
// Initialize, the first call of every window program, loads it.
class TWindowLibraryApplication final : public IDesktopApplication {
 public:
  void Initialize() override { Toolkit().Application().Initialize(); }
  void CreateForm(const TComponentClass* aFormClass) override { Toolkit().Application().CreateForm(aFormClass); }
  void Run() override { Toolkit().Application().Run(); }
};

}  // namespace

IDesktopApplication& DesktopApplication() {
  static TWindowLibraryApplication application;
  return application;
}

std::unique_ptr<IFormWindow> CreateFormWindow(TForm& aForm) { return Toolkit().CreateFormWindow(aForm); }
