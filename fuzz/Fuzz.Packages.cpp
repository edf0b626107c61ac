#include "fuzz/Fuzz.Packages.h"

#include <memory>
#include <vector>

#include "framework/Never.Destroyed.h"
#include "framework/Package.Discovery.h"
#include "fuzz/Fuzz.Checks.h"
#include "platform/methods/Session.Manager.h"
#include "web/AppServer.WebDispatcher.h"

namespace {

// The packages stay loaded, and the module alive, until the process ends:
// nothing is destroyed at its exit, where the catalog may go first.
std::vector<std::shared_ptr<IPackageLoader>>& Loaders() {
  static TNeverDestroyed<std::vector<std::shared_ptr<IPackageLoader>>> loaders;
  return loaders.Value;
}

}  // namespace

void LoadFuzzPackages() {
  if (!Loaders().empty()) return;
  for (const char* directory : {APPSERVER_FUZZ_BIN_DIR, APPSERVER_FUZZ_PACKAGE_DIR}) {
    LoadCatalogPackages(FindCatalogPackages(directory), Loaders());
  }
}

void DispatchToModule(TWebRequest& aRequest, TWebResponse& aResponse) {
  static TNeverDestroyed<TAppServerWebDispatcher> module;
  module.Value.Dispatch(aRequest, aResponse);
  CheckWebResponse(aResponse);
}

bool NamesBlockingMethod(std::string_view aText) { return aText.find("Sleep") != std::string_view::npos; }

void EndFuzzSessions() { TSessionManager::Instance().TerminateAllSessions(); }
