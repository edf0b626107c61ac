// Where Windows looks for the configuration file: beside the executable, as
// the packages lie; it has no system folder of the host's own.
#include "framework/Package.Discovery.h"
#include "web/AppServer.Settings.h"

std::vector<std::filesystem::path> DefaultConfigurationFiles() { return {ExecutableDirectory() / "appserver.json"}; }
