// Installing and uninstalling the host as a system service from the desktop
// program. The executable does the registration itself when it is run with
// "/install" or "/uninstall"; this unit runs it that way with administrator
// rights and reports why it failed when it did.
#pragma once

#include <cstdint>
#include <string>

class TShellApp {
 public:
  // An opaque handle of the window on whose behalf the run happens (for a
  // prompt that needs a parent); 0 when there is none.
  using TWindowHandle = std::uintptr_t;

  // Runs aExecutablePath with "/install" followed by aParameters (split on
  // whitespace, each word one argument, never through a shell) with
  // administrator rights: on Linux as root, directly when the process
  // already is root and otherwise through pkexec; on Windows through the
  // shell's "runas" verb, which asks the user's consent over aWindowHandle.
  // Waits for the run and returns what it did, for the user: on Linux what
  // the run printed (the executable says what it installed, and what to run
  // when systemd could not be reached); on Windows, where the elevated run
  // is a window program without a console, that it succeeded. Raises
  // EAppServerError when it fails, with its exit status (on Linux its
  // output, on Windows what the host's exit code means), and a message
  // of its own when the user declines the prompt. Called on the window's
  // thread, which it blocks meanwhile.
  static std::string InstallService(TWindowHandle aWindowHandle, const std::string& aExecutablePath,
                                    const std::string& aParameters);
  // The same with "/uninstall".
  static std::string UninstallService(TWindowHandle aWindowHandle, const std::string& aExecutablePath,
                                      const std::string& aParameters);
};
