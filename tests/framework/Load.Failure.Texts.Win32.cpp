/*
 * Supplies the system's own texts for load failures, looked up by error code.
 */
#include "tests/framework/Load.Failure.Texts.h"

#include <windows.h>

#include "framework/Platform.Win32.h"

std::string NotALibraryText(const std::filesystem::path& aPath) {
  // The system's message has a placeholder that the path fills.
  return SystemErrorText(ERROR_BAD_EXE_FORMAT, {aPath.string()});
}

std::string NoSuchFileText() { return SystemErrorText(ERROR_FILE_NOT_FOUND); }

std::string UnresolvedImportText(const std::filesystem::path& aPath) {
  return SystemErrorText(ERROR_MOD_NOT_FOUND, {aPath.string()});
}
