/*
 * Starts a child with posix_spawn and follows it by its process id. Start leaves the id in FPid,
 * and IsRunning polls it until the child has ended, which also reaps it and fills FExitCode.
 * Signal and the destructor look at FExitCode first, because once a child is reaped the system may
 * give its id to another process.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/Child.Process.Platform.h"
#include "tests/support/Child.Process.h"

extern char** environ;

namespace {

// The pointers lead into the strings of aTexts, so it must outlive the result and stay unchanged.
// The closing null marks the end of the array for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& aTexts) {
  std::vector<char*> pointers;
  for (auto& text : aTexts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  return variables;
}

std::filesystem::path CreateScratchDirectory(std::string_view aPrefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(aPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X's in pattern itself, which then holds the path to return.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  return pattern;
}

void TChildProcess::Start(const std::filesystem::path& aExecutable, const std::vector<std::string>& aArguments,
                          const std::vector<std::string>& aEnvironment) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (FOutputDirectory / "stdout").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (FOutputDirectory / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
  // The child starts with no signal blocked, whatever the test blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Ignored signals stay ignored across exec, so each is put back to its default action for the
  // child.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> arguments{aExecutable.string()};
  arguments.insert(arguments.end(), aArguments.begin(), aArguments.end());
  std::vector<std::string> environment = aEnvironment;
  auto argumentPointers = Pointers(arguments);
  auto environmentPointers = Pointers(environment);
  pid_t pid = -1;
  const int result = posix_spawn(&pid, aExecutable.c_str(), &actions, &attributes, argumentPointers.data(),
                                 environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of setting errno.
  if (result != 0) throw std::runtime_error("Cannot start " + aExecutable.string() + ": " + strerror(result));
  FPid = pid;
}

TChildProcess::~TChildProcess() {
  if (FPid > 0 && !FExitCode) {
    // SIGKILL cannot be caught or ignored, so the blocking wait below ends.
    kill(FPid, SIGKILL);
    int status = 0;
    waitpid(FPid, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(FOutputDirectory, ignored);
}

void TChildProcess::Signal(int aSignal) const {
  if (!FExitCode) kill(FPid, aSignal);
}

bool TChildProcess::IsRunning() {
  if (FExitCode) return false;
  int status = 0;
  if (waitpid(FPid, &status, WNOHANG) != FPid) return true;
  // An exit with 3 gives 3, while an end by SIGKILL, signal 9, gives 128 + 9 = 137.
  FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}
