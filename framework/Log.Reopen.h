// Reopening the log files: a log that writes to a file of its own says how
// to reopen it, and the service asks for it when told to (SIGUSR1 under
// systemd, which logrotate sends once it has moved the files away).
#pragma once

#include <functional>

#include "framework/Export.h"

// Adds aReopen to what ReopenLogFiles runs. Any thread; aReopen must not
// raise, and stays for the life of the process.
APPSERVER_FRAMEWORK_API void OnReopenLogFiles(std::function<void()> aReopen);
// Runs every reopen added so far, in the order they were added. Any thread.
APPSERVER_FRAMEWORK_API void ReopenLogFiles();
