// Renders the service manager window, with the example packages loaded, to
// the PNG file named by the first argument.
#include <QPixmap>
#include <QWidget>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "framework/Package.Loader.h"
#include "platform/desktop/Desktop.Application.Qt.h"
#include "service/AppServer.Service.Manager.fm.h"

int main(int aArgc, char** aArgv) {
  if (aArgc != 2) {
    std::fprintf(stderr, "usage: %s <output.png>\n", aArgv[0]);
    return 2;
  }
  std::vector<std::unique_ptr<TPackageLoader>> packages;
  for (const char* name : {"Echo.sm.catalog.so", "Orders.sm.catalog.so"})
    packages.push_back(std::make_unique<TPackageLoader>(std::filesystem::path(APPSERVER_BIN_DIR) / name, true));
  auto& application = TDesktopApplication_Qt::Instance();
  application.Initialize();
  application.CreateForm(AppServerServiceManagerFormClass);
  const bool saved = application.MainWindow()->grab().save(QString::fromLocal8Bit(aArgv[1]), "PNG");
  application.Finalize();
  if (!saved) {
    std::fprintf(stderr, "cannot write %s\n", aArgv[1]);
    return 1;
  }
  return 0;
}
