// Where Linux looks for the configuration file: beside the executable, as
// the packages lie, then where a system keeps its own.
#include "framework/Package.Discovery.h"
#include "web/AppServer.Settings.h"

std::vector<std::filesystem::path> DefaultConfigurationFiles() {
  return {ExecutableDirectory() / "appserver.json", "/etc/appserver/appserver.json"};
}
