// The parts of the host's usage text that differ between the platforms,
// each defined in the file named for its platform.
#pragma once

#include <string_view>

// The file names of the catalog packages the host loads.
extern const std::string_view PackagePattern;
// When the host runs as the service program without a switch.
extern const std::string_view ServiceRunning;
// What stops the host that /console runs.
extern const std::string_view ConsoleStops;
// The lines of /install and /uninstall.
extern const std::string_view Installing;
// What the TLS switches come to on this platform.
extern const std::string_view TlsNote;
// The environment variables the host reads, or nothing.
extern const std::string_view Environment;
