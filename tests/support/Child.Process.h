// A child process for tests: started without a shell, its stdout and stderr
// kept in files, signalled (interrupted on Windows) and waited for with a
// deadline. A child still running when the object goes is killed and reaped.
// Child.Process.Posix.cpp and Child.Process.Win32.cpp start, signal and reap
// it; the rest is common.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

class TChildProcess {
 public:
#if defined(_WIN32)
  using TProcessId = unsigned long;
#else
  using TProcessId = int;
#endif

  // aEnvironment: variables to set ("NAME=value") or remove ("NAME") on top
  // of this process's environment.
  TChildProcess(const std::filesystem::path& aExecutable, const std::vector<std::string>& aArguments,
                const std::vector<std::string>& aEnvironment = {});
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  TProcessId GetPid() const { return FPid; }
#if defined(_WIN32)
  // Sends Ctrl+Break to the child, which runs in a console process group of
  // its own: what a user's Ctrl+Break in its console does.
  void Interrupt() const;
#else
  void Signal(int aSignal) const;
#endif
  // The exit code, or 128 + the signal that ended it; none when the child
  // still runs at the deadline.
  std::optional<int> WaitForExit(std::chrono::milliseconds aDeadline = std::chrono::seconds(20));
  bool IsRunning();

  std::string StandardOutput() const;
  std::string StandardError() const;
  // Polls until stdout holds aText.
  bool WaitForOutput(const std::string& aText, std::chrono::milliseconds aDeadline = std::chrono::seconds(20)) const;

 private:
  // Starts the child with stdin empty and stdout and stderr in
  // FOutputDirectory; aEnvironment is the whole environment ("NAME=value").
  void Start(const std::filesystem::path& aExecutable, const std::vector<std::string>& aArguments,
             const std::vector<std::string>& aEnvironment);

  std::filesystem::path FOutputDirectory;
  TProcessId FPid = 0;
#if defined(_WIN32)
  void* FProcess = nullptr;  // the process handle
#endif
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

// A fresh directory, 0700 (on Windows: in the user's temporary folder),
// removed with everything in it.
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
