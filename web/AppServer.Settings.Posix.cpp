// Where Linux looks for the configuration file: beside the executable, as
// the packages lie, then where a system keeps its own; and TLS, which the
// Linux build serves (OpenSSL).
#include "framework/Package.Discovery.h"
#include "web/AppServer.Settings.h"

std::vector<std::filesystem::path> DefaultConfigurationFiles() {
  return {ExecutableDirectory() / "appserver.json", "/etc/appserver/appserver.json"};
}

const std::string_view TlsUnavailable;
