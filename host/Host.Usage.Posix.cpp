/*
 * Supplies the systemd and signal wording that Usage() in host/main.cpp joins into the --help
 * text. Usage() neither ends nor indents these pieces, so each block carries its own newlines and
 * column spacing. The include matters for linking too: a namespace-scope const stays local to its
 * file unless an extern declaration precedes it.
 */
#include "host/Host.Usage.h"

// Usage() sets this between parentheses in mid-sentence, so unlike the blocks below it must not
// end in a newline.
const std::string_view PackagePattern = "*.sm.catalog.so";
const std::string_view ServiceRunning =
    "Without a switch it runs the service program when systemd starts it as its\n"
    "service's process or its systemd service is active or starting, and the\n"
    "service manager window otherwise.\n";
// Continues the /console entry right after "until stopped:", hence the deep indentation.
const std::string_view ConsoleStops =
    "                  SIGTERM, SIGINT (Ctrl+C), SIGHUP (the terminal closes),\n"
    "                  SIGQUIT (Ctrl+\\)         stop and exit (drain first with\n"
    "                                            the setting drain.onStop)\n"
    "                  SIGTSTP (Ctrl+Z)          pause: close the port, end sessions\n"
    "                  SIGCONT                   continue: serve again\n"
    "                  SIGUSR1                   reload: reopen the access log's\n"
    "                                            file, read the TLS files again\n"
    "                  SIGUSR2                   drain, then stop: serve the sessions\n"
    "                                            in use, refuse new ones (503)\n"
    "                Ctrl+Z pauses the service, not the process: the shell\n"
    "                still waits for it, so continue with kill -CONT <pid> from\n"
    "                another terminal (\"fg\" cannot be typed).\n";
const std::string_view Installing =
    "  /install      Install and enable the systemd service. Refused when the\n"
    "                service could not reach the executable, its packages or\n"
    "                the /config file (under /home, /root or /tmp, or not\n"
    "                root's): install the host to a prefix or the .deb first.\n"
    "  /uninstall    Disable and remove the systemd service.\n";
const std::string_view TlsNote =
    "                HTTPS answers as HTTP does; docs/https.md tells the rest.\n";
// Last piece of the text: it opens with its own blank line because Usage() puts none after the
// exit codes.
const std::string_view Environment =
    "\n"
    "Environment:\n"
    "  APPSERVER_UNIT_DIR  Where /install and /uninstall keep unit files\n"
    "                      (default /etc/systemd/system).\n";
