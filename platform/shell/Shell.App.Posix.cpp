#include "platform/shell/Shell.App.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include "framework/Errors.h"

// Passed on at the spawn, so the child starts with this process's environment.
extern char** environ;

namespace {

// What a dialog can show of a run's output; the rest is cut off.
constexpr std::size_t MaxReportedOutput = 2000;

// pkexec's own exit codes, which tell a refused elevation from a failed run.
constexpr int PkexecDismissed = 126;
// Both codes are read this way only when pkexec was in front; in a direct run they are the
// program's own.
constexpr int PkexecNotAuthorized = 127;

struct TRunResult {
  int ExitCode = 0;    // valid when Signal is 0
  int Signal = 0;      // the signal that ended the run, or 0
  std::string Output;  // stdout and stderr, interleaved as written
};

// Quotes have no special meaning: --name "a b" gives the three words --name, "a and b". Runs of
// blanks yield no empty words.
std::vector<std::string> SplitOnWhitespace(const std::string& aText) {
  std::vector<std::string> words;
  std::istringstream stream(aText);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// For messages only. The run itself gets the argument vector, so no shell parses this text and
// nothing in it is quoted.
std::string JoinCommand(const std::vector<std::string>& aArguments) {
  std::string command;
  for (const auto& argument : aArguments) {
    if (!command.empty()) command += ' ';
    command += argument;
  }
  return command;
}

// Closes a descriptor when it goes out of scope.
class TDescriptor {
 public:
  // Takes ownership of aDescriptor; -1 stands for none.
  explicit TDescriptor(int aDescriptor = -1) : FDescriptor(aDescriptor) {}
  ~TDescriptor() { Close(); }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return FDescriptor; }
  void Close() {
    if (FDescriptor >= 0) ::close(FDescriptor);
    // Makes a second Close harmless. Without it the destructor would close the number again, which
    // might by then belong to another file.
    FDescriptor = -1;
  }

 private:
  int FDescriptor;
};

// Pairs init with destroy, so the action list is released also when the spawn fails and throws.
class TSpawnActions {
 public:
  TSpawnActions() { ::posix_spawn_file_actions_init(&FActions); }
  ~TSpawnActions() { ::posix_spawn_file_actions_destroy(&FActions); }
  TSpawnActions(const TSpawnActions&) = delete;
  TSpawnActions& operator=(const TSpawnActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &FActions; }

 private:
  posix_spawn_file_actions_t FActions;
};

// Runs aArguments with no input and its output captured, and waits for it.
// aArguments[0] is looked up in PATH only when aSearchPath is set. Raises
// EAppServerError with aWhat and the system's reason when it cannot start,
// followed by aWhenMissing when there is no such program.
TRunResult RunAndCapture(const std::vector<std::string>& aArguments, bool aSearchPath, const std::string& aWhat,
                         const std::string& aWhenMissing) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
    throw EAppServerError(aWhat + " failed: cannot create a pipe for the output of \"" + aArguments[0] +
                          "\": " + std::strerror(errno) + ".");
  TDescriptor readEnd(pipeEnds[0]);
  TDescriptor writeEnd(pipeEnds[1]);

  TSpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.Get(), writeEnd.Get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.Get(), writeEnd.Get(), STDERR_FILENO);

  std::vector<char*> argv;
  for (const auto& argument : aArguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = 0;
  const auto spawn = aSearchPath ? ::posix_spawnp : ::posix_spawn;
  const int spawnError = spawn(&child, argv[0], actions.Get(), nullptr, argv.data(), environ);
  if (spawnError != 0)
    throw EAppServerError(aWhat + " failed: cannot run \"" + aArguments[0] + "\": " + std::strerror(spawnError) +
                          "." + (spawnError == ENOENT ? aWhenMissing : std::string()));
  writeEnd.Close();  // so that reading ends when the child's copies close

  TRunResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(readEnd.Get(), buffer, sizeof buffer);
    if (count > 0) {
      result.Output.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  else result.ExitCode = WEXITSTATUS(status);
  return result;
}

// Trims trailing whitespace before measuring, so blank lines at the end do not count. An output of
// 2500 bytes comes back as its first 2000 plus " [...]".
std::string ReportedOutput(std::string aOutput) {
  while (!aOutput.empty() && std::isspace(static_cast<unsigned char>(aOutput.back()))) aOutput.pop_back();
  if (aOutput.empty()) return "(no output)";
  if (aOutput.size() > MaxReportedOutput) aOutput = aOutput.substr(0, MaxReportedOutput) + " [...]";
  return aOutput;
}

std::string RunElevated(const std::string& aSwitch, const std::string& aWhat, const std::string& aExecutablePath,
                        const std::string& aParameters) {
  std::vector<std::string> command{aExecutablePath, aSwitch};
  for (auto& parameter : SplitOnWhitespace(aParameters)) command.push_back(std::move(parameter));
  const bool throughPkexec = ::geteuid() != 0;
  std::vector<std::string> arguments;
  if (throughPkexec) arguments.push_back("pkexec");
  arguments.insert(arguments.end(), command.begin(), command.end());

  std::string shown = "\"";
  shown += JoinCommand(command);
  shown += '"';
  // pkexec comes in a package of its own, which the host's package only recommends.
  const std::string whenMissing =
      throughPkexec ? " pkexec asks for the administrator's rights: install it (sudo apt-get install pkexec), or run "
                      "\"sudo " + JoinCommand(command) + "\" in a terminal."
                    : std::string();
  const TRunResult result = RunAndCapture(arguments, throughPkexec, aWhat, whenMissing);
  if (result.Signal == 0 && result.ExitCode == 0) return aWhat + " succeeded: " + ReportedOutput(result.Output);
  if (result.Signal != 0)
    throw EAppServerError(aWhat + " failed: " + shown + " was ended by signal " + std::to_string(result.Signal) +
                          " (" + ::strsignal(result.Signal) + "). Output: " + ReportedOutput(result.Output));
  if (throughPkexec && result.ExitCode == PkexecDismissed)
    throw EAppServerError(aWhat + " was cancelled: the administrator authentication for " + shown +
                          " was dismissed.");
  if (throughPkexec && result.ExitCode == PkexecNotAuthorized)
    throw EAppServerError(aWhat + " failed: administrator rights for " + shown +
                          " could not be obtained through pkexec. Output: " + ReportedOutput(result.Output));
  throw EAppServerError(aWhat + " failed: " + shown + " exited with code " + std::to_string(result.ExitCode) +
                        ". Output: " + ReportedOutput(result.Output));
}

}  // namespace

std::string TShellApp::InstallService(TWindowHandle, const std::string& aExecutablePath,
                                      const std::string& aParameters) {
  return RunElevated("/install", "Installing the service", aExecutablePath, aParameters);
}

std::string TShellApp::UninstallService(TWindowHandle, const std::string& aExecutablePath,
                                        const std::string& aParameters) {
  return RunElevated("/uninstall", "Uninstalling the service", aExecutablePath, aParameters);
}
