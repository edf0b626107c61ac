#include "tests/support/Install.Test.Support.h"

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <type_traits>

namespace {

struct TCloseHandle {
  void operator()(HANDLE aHandle) const noexcept { CloseHandle(aHandle); }
};

}  // namespace

bool ElevatesWithoutAPrompt() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const std::unique_ptr<std::remove_pointer_t<HANDLE>, TCloseHandle> owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
}

// _putenv_s changes the runtime's copy and the process's, which children inherit.
void SetVariable(const char* aName, const std::string& aValue) { _putenv_s(aName, aValue.c_str()); }
void RemoveVariable(const char* aName) { _putenv_s(aName, ""); }

const char* const MissingFileReason = "(error 2)";
const bool FailureReportsOutput = false;
