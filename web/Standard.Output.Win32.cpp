/*
 * Writes text to the standard output handle piece by piece; access log lines take the same path.
 */
#include "web/Standard.Output.h"

#include <windows.h>

void WriteStandardOutput(std::string_view aText) noexcept {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;  // a service, or a window without a console
  while (!aText.empty()) {
    DWORD written = 0;
    // A write that takes nothing also ends the loop, which could otherwise repeat forever on the
    // same text.
    if (!::WriteFile(output, aText.data(), static_cast<DWORD>(aText.size()), &written, nullptr) || written == 0) return;
    aText.remove_prefix(written);
  }
}

void WriteAccessLogOutput(std::string_view aLines) noexcept { WriteStandardOutput(aLines); }
