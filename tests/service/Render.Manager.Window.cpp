// Renders the service manager window, with the example packages loaded, to
// the image file named by the first argument.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "framework/Package.Discovery.h"
#include "service/AppServer.Service.Manager.fm.h"
#include "tests/service/Render.Manager.Window.h"

int main(int aArgc, char** aArgv) {
  if (aArgc != 2) {
    std::fprintf(stderr, "usage: %s <image>\n", aArgv[0]);
    return 2;
  }
  std::vector<std::shared_ptr<IPackageLoader>> packages;
  LoadCatalogPackages(FindCatalogPackages(APPSERVER_BIN_DIR), packages);
  if (!RenderMainWindow(AppServerServiceManagerFormClass, aArgv[1])) {
    std::fprintf(stderr, "cannot write %s\n", aArgv[1]);
    return 1;
  }
  return 0;
}
