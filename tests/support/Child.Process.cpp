#include "tests/support/Child.Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/Http.Test.Client.h"

extern char** environ;

namespace {

std::string ReadAll(const std::filesystem::path& aPath) {
  std::ifstream file(aPath, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& aChanges) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& change : aChanges) {
    const std::size_t equals = change.find('=');
    if (equals == std::string::npos) {
      variables.erase(change);
    } else {
      variables[change.substr(0, equals)] = change.substr(equals + 1);
    }
  }
  std::vector<std::string> merged;
  for (const auto& [name, value] : variables) merged.push_back(name + "=" + value);
  return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& aTexts) {
  std::vector<char*> pointers;
  for (auto& text : aTexts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

TScratchDirectory::TScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "appserver-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  FPath = pattern;
}

TScratchDirectory::~TScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

TChildProcess::TChildProcess(const std::filesystem::path& aExecutable, const std::vector<std::string>& aArguments,
                             const std::vector<std::string>& aEnvironment) {
  std::string pattern = (std::filesystem::temp_directory_path() / "appserver-child-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  FOutputDirectory = pattern;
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
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> arguments{aExecutable.string()};
  arguments.insert(arguments.end(), aArguments.begin(), aArguments.end());
  std::vector<std::string> environment = MergedEnvironment(aEnvironment);
  auto argumentPointers = Pointers(arguments);
  auto environmentPointers = Pointers(environment);
  const int result = posix_spawn(&FPid, aExecutable.c_str(), &actions, &attributes, argumentPointers.data(),
                                 environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    FPid = -1;
    throw std::runtime_error("Cannot start " + aExecutable.string() + ": " + strerror(result));
  }
}

TChildProcess::~TChildProcess() {
  if (FPid > 0 && !FExitCode) {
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
  FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

std::optional<int> TChildProcess::WaitForExit(std::chrono::milliseconds aDeadline) {
  WaitFor([this] { return !IsRunning(); }, aDeadline);
  return FExitCode;
}

std::string TChildProcess::StandardOutput() const { return ReadAll(FOutputDirectory / "stdout"); }
std::string TChildProcess::StandardError() const { return ReadAll(FOutputDirectory / "stderr"); }

bool TChildProcess::WaitForOutput(const std::string& aText, std::chrono::milliseconds aDeadline) const {
  return WaitFor([&] { return StandardOutput().find(aText) != std::string::npos; }, aDeadline);
}

TProgramRun RunProgram(const std::filesystem::path& aExecutable, const std::vector<std::string>& aArguments,
                       const std::vector<std::string>& aEnvironment) {
  TChildProcess child(aExecutable, aArguments, aEnvironment);
  TProgramRun run;
  run.ExitCode = child.WaitForExit(std::chrono::seconds(60)).value_or(-1);
  run.Output = child.StandardOutput();
  run.Errors = child.StandardError();
  return run;
}
