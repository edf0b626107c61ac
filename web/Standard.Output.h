// Writing to the process's standard output without the C++ streams: each
// call is one system call where the system allows it, takes no lock of the
// process's, and so neither waits for another thread's line nor lets a line
// of its own be split by another's (on a pipe, up to 4096 bytes a write). A
// service's standard output is the journal under systemd; on Windows a
// service has none, and the lines go nowhere. The access log may have a
// file of its own instead.
// Standard.Output.Posix.cpp and Standard.Output.Win32.cpp implement it.
#pragma once

#include <string_view>

// Writes aText whole, or drops what the system refuses to take (a reader
// that went away). Any thread; never raises.
void WriteStandardOutput(std::string_view aText) noexcept;

// Writes lines of the access log, as WriteStandardOutput does, to standard
// output; or, on Linux when systemd gives the service a logs directory
// (LogsDirectory=, named in $LOGS_DIRECTORY), appends them to "access.log"
// there, which the service's reload (framework/Reload.h) opens again after
// logrotate has moved it. A file that cannot be opened is reported on
// standard error, and its lines go to standard output meanwhile.
void WriteAccessLogOutput(std::string_view aLines) noexcept;
