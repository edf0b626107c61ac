// A child process for tests: started without a shell, its stdout and stderr
// kept in files, signalled and waited for with a deadline. A child still
// running when the object goes is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

class TChildProcess {
 public:
  // aEnvironment: variables to set ("NAME=value") or remove ("NAME") on top
  // of this process's environment.
  TChildProcess(const std::filesystem::path& aExecutable, const std::vector<std::string>& aArguments,
                const std::vector<std::string>& aEnvironment = {});
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t GetPid() const { return FPid; }
  void Signal(int aSignal) const;
  // The exit code, or 128 + the signal that ended it; none when the child
  // still runs at the deadline.
  std::optional<int> WaitForExit(std::chrono::milliseconds aDeadline = std::chrono::seconds(20));
  bool IsRunning();

  std::string StandardOutput() const;
  std::string StandardError() const;
  // Polls until stdout holds aText.
  bool WaitForOutput(const std::string& aText, std::chrono::milliseconds aDeadline = std::chrono::seconds(20)) const;

 private:
  std::filesystem::path FOutputDirectory;
  pid_t FPid = -1;
  std::optional<int> FExitCode;
};

// Runs a program to its end and returns its exit code with its output.
struct TProgramRun {
  int ExitCode = -1;
  std::string Output;  // stdout
  std::string Errors;  // stderr
};
TProgramRun RunProgram(const std::filesystem::path& aExecutable, const std::vector<std::string>& aArguments,
                       const std::vector<std::string>& aEnvironment = {});

// A fresh directory, 0700, removed with everything in it.
class TScratchDirectory {
 public:
  TScratchDirectory();
  ~TScratchDirectory();
  TScratchDirectory(const TScratchDirectory&) = delete;
  TScratchDirectory& operator=(const TScratchDirectory&) = delete;
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};
