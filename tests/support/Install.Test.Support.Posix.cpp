/*
 * Fakes an installed service by writing a stub unit file below the working directory and pointing
 * APPSERVER_UNIT_DIR at that directory. Marking and unmarking derive the path from the same
 * helper, so the working directory must not change between them.
 */
#include "tests/support/Install.Test.Support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

bool ElevatesWithoutAPrompt() { return ::geteuid() == 0; }

void SetVariable(const char* aName, const std::string& aValue) { ::setenv(aName, aValue.c_str(), 1); }
void RemoveVariable(const char* aName) { ::unsetenv(aName); }

const char* const MissingFileReason = "No such file or directory";
const bool FailureReportsOutput = true;

namespace {

constexpr const char* UnitDirectoryVariable = "APPSERVER_UNIT_DIR";

std::filesystem::path MarkedUnitFile(const std::string& aServiceName) {
  return std::filesystem::current_path() / "marked-units" / (aServiceName + ".service");
}

}  // namespace

void MarkServiceInstalled(const std::string& aServiceName) {
  const std::filesystem::path unitFile = MarkedUnitFile(aServiceName);
  std::filesystem::create_directories(unitFile.parent_path());
  if (!(std::ofstream(unitFile) << "[Service]\n"))
    throw std::runtime_error("cannot write " + unitFile.string());
  SetVariable(UnitDirectoryVariable, unitFile.parent_path().string());
}

void UnmarkServiceInstalled(const std::string& aServiceName) {
  std::error_code ignored;
  // With an error_code argument this reports a failure instead of throwing, and a missing file is
  // no error, so a service that was never marked can be unmarked.
  std::filesystem::remove(MarkedUnitFile(aServiceName), ignored);
  // Still the test's own directory: what the machine has installed is not met.
  SetVariable(UnitDirectoryVariable, MarkedUnitFile(aServiceName).parent_path().string());
}
