// Where Windows looks for the configuration file: beside the executable, as
// the packages lie; it has no system folder of the host's own. The Windows
// build serves no TLS: it ships without OpenSSL.
#include "framework/Package.Discovery.h"
#include "web/AppServer.Settings.h"

std::vector<std::filesystem::path> DefaultConfigurationFiles() { return {ExecutableDirectory() / "appserver.json"}; }

const std::string_view TlsUnavailable =
    "HTTPS is not available in the Windows build of the host; serve plain HTTP behind a reverse proxy that "
    "terminates TLS (IIS, nginx), or serve HTTPS with the Linux build";
