/*
 * Supplies the Windows wording for the same --help slots, keeping the newlines and indentation
 * Usage() relies on; every name the header declares needs a definition here, even an empty one, or
 * the host does not link.
 */
#include "host/Host.Usage.h"

const std::string_view PackagePattern = "*.sm.catalog.dll";
const std::string_view ServiceRunning =
    "Without a switch it runs the service program when its service is running or\n"
    "starting (the service control manager starts it that way), and the service\n"
    "manager window otherwise.\n";
const std::string_view ConsoleStops =
    "                  Ctrl+C, Ctrl+Break, closing the console  stop and exit\n";
const std::string_view Installing =
    "  /install      Install the service with the service control manager: its\n"
    "                own process, started on demand, as NT AUTHORITY\\LocalService,\n"
    "                with the same /name. Takes an administrator.\n"
    "  /uninstall    Remove the service; one still running goes once stopped.\n";
// "These switches" are the /tls- entries that Usage() prints just above.
const std::string_view TlsNote =
    "                Not in this Windows build: it serves no HTTPS, and refuses\n"
    "                these switches and the file's \"tls\" settings.\n";
// Empty, so the help ends with the exit codes and no stray heading.
const std::string_view Environment = "";
