/*
 * Holds what child processes share on both platforms: preparing the environment, waiting, and
 * reading output back from files. The constructor creates the output directory, merges the
 * requested changes into the current environment and calls the platform's Start. Waiting is
 * polling through WaitFor, and RunProgram chains start, wait and read into one call.
 */
#include "tests/support/Child.Process.h"

#include <fstream>
#include <sstream>

#include "tests/support/Child.Process.Platform.h"
#include "tests/support/Http.Test.Client.h"

namespace {

std::string ReadAll(const std::filesystem::path& aPath) {
  std::ifstream file(aPath, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// This process's environment with aChanges applied: "NAME=value" sets,
// "NAME" removes.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& aChanges) {
  std::map<std::string, std::string> variables;
  for (const auto& text : CurrentEnvironment()) {
    // The search starts at 1 because Windows keeps entries whose names begin with an equals sign:
    // "=C:=C:\work" splits at index 3 into "=C:" and "C:\work".
    const std::size_t equals = text.find('=', 1);
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& change : aChanges) {
    const std::size_t equals = change.find('=');
    // "NAME=" has an equals sign and so sets an empty value. Changes apply in order, so the last
    // one for a name wins.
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

}  // namespace

TScratchDirectory::TScratchDirectory() : FPath(CreateScratchDirectory("appserver-test-")) {}

TScratchDirectory::~TScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

TChildProcess::TChildProcess(const std::filesystem::path& aExecutable, const std::vector<std::string>& aArguments,
                             const std::vector<std::string>& aEnvironment)
    : FOutputDirectory(CreateScratchDirectory("appserver-child-")) {
  // A constructor that throws gets no destructor call, so the directory must be removed here.
  try {
    Start(aExecutable, aArguments, MergedEnvironment(aEnvironment));
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(FOutputDirectory, ignored);
    throw;
  }
}

std::optional<int> TChildProcess::WaitForExit(std::chrono::milliseconds aDeadline) {
  // The result can be dropped: IsRunning fills FExitCode once the child ends, and at a missed
  // deadline it is still empty.
  WaitFor([this] { return !IsRunning(); }, aDeadline);
  return FExitCode;
}

std::string TChildProcess::StandardOutput() const { return ReadAll(FOutputDirectory / "stdout"); }
std::string TChildProcess::StandardError() const { return ReadAll(FOutputDirectory / "stderr"); }

bool TChildProcess::WaitForOutput(const std::string& aText, std::chrono::milliseconds aDeadline) const {
  // The whole file is read again at each poll, so text that arrives in several writes is still
  // found.
  return WaitFor([&] { return StandardOutput().find(aText) != std::string::npos; }, aDeadline);
}

TProgramRun RunProgram(const std::filesystem::path& aExecutable, const std::vector<std::string>& aArguments,
                       const std::vector<std::string>& aEnvironment) {
  TChildProcess child(aExecutable, aArguments, aEnvironment);
  TProgramRun run;
  // A child still running after 60 seconds yields -1 and the output so far; the destructor of
  // child then kills it.
  run.ExitCode = child.WaitForExit(std::chrono::seconds(60)).value_or(-1);
  run.Output = child.StandardOutput();
  run.Errors = child.StandardError();
  return run;
}
