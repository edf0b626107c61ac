/*
 * Runs this same executable again with the probe switch and a package path, so that a package
 * crashing on load ends the child and not the caller, and reports how the child ended.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/Errors.h"
#include "framework/Platform.h"
#include "tools/Catalog.Probe.h"

extern char** environ;

TProbeResult ProbePackage(const std::filesystem::path& aPackage) {
  std::string program = ExecutablePath().string();
  std::string probe = ProbeSwitch;
  std::string package = aPackage.string();
  std::vector<char*> arguments{program.data(), probe.data(), package.data(), nullptr};
  pid_t child = 0;
  if (const int error = posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments.data(), environ)) {
    throw EAppServerError("Cannot start " + program + " to load \"" + package + "\": " + std::strerror(error));
  }
  int status = 0;
  // A signal caught by the parent can interrupt the wait before status is filled in, so EINTR
  // means wait again.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return {false, false, "signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")"};
  }
  const int code = WEXITSTATUS(status);
  return {code == 0, code == 1, "exit code " + std::to_string(code)};
}
