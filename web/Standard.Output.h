// Writing to the process's standard output without the C++ streams: each
// call is one system call where the system allows it, takes no lock of the
// process's, and so neither waits for another thread's line nor lets a line
// of its own be split by another's (on a pipe, up to 4096 bytes a write). A
// service's standard output is the journal under systemd; on Windows a
// service has none, and the lines go nowhere.
// Standard.Output.Posix.cpp and Standard.Output.Win32.cpp implement it.
#pragma once

#include <string_view>

// Writes aText whole, or drops what the system refuses to take (a reader
// that went away). Any thread; never raises.
void WriteStandardOutput(std::string_view aText) noexcept;
