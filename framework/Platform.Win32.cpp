/*
 * Implements the platform functions on Windows, keeping UTF-8 in the framework's strings and
 * converting to or from UTF-16 around system calls. Failures to load a package or to find the
 * executable pass their error code through SystemErrorText into an EAppServerError. Memory that
 * the system allocates for messages and parameters is held by TLocalFree owners, so it is released
 * on every way out. That error code is per thread and easily overwritten, so it must be read
 * before other system calls.
 */
#include "framework/Platform.Win32.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <io.h>
#include <memory>

#include "framework/Errors.h"
#include "framework/Package.Discovery.h"
#include "framework/Platform.h"

std::wstring WideText(std::string_view aText) {
  // The conversion fails on a length of zero, so empty text never reaches it. Otherwise the first
  // call measures and the second fills; as the length is passed explicitly, no terminator is
  // counted.
  if (aText.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), wide.data(), size);
  return wide;
}

std::string Utf8Text(std::wstring_view aText) {
  if (aText.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), text.data(), size, nullptr, nullptr);
  return text;
}

void TLocalFree::operator()(void* aMemory) const noexcept { LocalFree(aMemory); }

namespace {

// Replaces "%1" ... "%9" by the matching insert; other "%" stay as they are.
std::string FillInserts(std::string aText, std::initializer_list<std::string_view> aInserts) {
  std::string filled;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    // A character below '0' wraps to a huge number and fails the range check, as does a digit
    // beyond the inserts: with one insert, "%1" is replaced but "%2" stays. A "%" at the very end
    // gets 0 and is copied. Inserted text is not scanned again, so a path containing "%1" stays
    // intact.
    const std::size_t number = i + 1 < aText.size() ? static_cast<std::size_t>(aText[i + 1] - '0') : 0;
    if (aText[i] == '%' && number >= 1 && number <= aInserts.size()) {
      filled += *(aInserts.begin() + (number - 1));
      ++i;
    } else {
      filled += aText[i];
    }
  }
  return filled;
}

}  // namespace

std::string SystemErrorText(std::uint32_t aErrorCode, std::initializer_list<std::string_view> aInserts) {
  wchar_t* buffer = nullptr;
  // Without IGNORE_INSERTS the system would look for arguments that are not passed here; with it,
  // "%1" stays in the text for FillInserts. The system allocates the buffer, which stays null on
  // failure.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      aErrorCode, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const std::unique_ptr<wchar_t, TLocalFree> owned(buffer);
  std::string text = length != 0 ? Utf8Text(std::wstring_view(buffer, length)) : "Unknown error";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return FillInserts(std::move(text), aInserts) + " (error " + std::to_string(aErrorCode) + ")";
}

// The package's own folder is searched for the DLLs it needs, then the
// system's; a missing one fails the load instead of raising a dialog.
TSharedLibrary::TSharedLibrary(const std::filesystem::path& aPath, bool /*aBindNow: always bound on load*/) {
  DWORD previousMode = 0;
  // The mode is changed for this thread only and put back after the load, whether or not that
  // succeeded.
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  FHandle = LoadLibraryExW(aPath.c_str(), nullptr,
                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  // Read before the error mode is restored, since that call may replace the load's error code.
  const DWORD error = GetLastError();
  SetThreadErrorMode(previousMode, nullptr);
  if (FHandle == nullptr) {
    const std::string path = Utf8Text(aPath.native());
    // Some system messages name the file as "%1", so the path is passed as the first insert.
    throw EAppServerError("Cannot load package \"" + path + "\": " + SystemErrorText(error, {path}));
  }
}

TSharedLibrary::~TSharedLibrary() { FreeLibrary(static_cast<HMODULE>(FHandle)); }

void* TSharedLibrary::FindSymbol(const char* aName) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(FHandle), aName));
}

std::filesystem::path ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      throw EAppServerError("Cannot find the executable's own path: " + SystemErrorText(GetLastError()));
    }
    // A truncated path returns the full buffer size, so only a smaller length means that it
    // fitted. Otherwise the buffer doubles, from 260 to 520 characters and so on.
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

std::vector<std::string> ProcessArguments() {
  int count = 0;
  // One block holds the array and its strings, so a single release frees both. If parsing fails
  // the pointer is null and the list stays empty.
  const std::unique_ptr<wchar_t*, TLocalFree> arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> parameters;
  for (int i = 1; arguments && i < count; ++i) parameters.push_back(Utf8Text(arguments.get()[i]));
  return parameters;
}

std::string_view CatalogPackageSuffix() { return ".sm.catalog.dll"; }

std::size_t UsableProcessorCount() {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
  // Each set bit is one processor: a mask of binary 1011 gives 3. An empty mask still counts as 1.
  return std::max(std::popcount(processMask), 1);
}

void RaiseOpenFileLimit() {}

void AttachToParentConsole() {
  // Explorer, a shortcut and the service control manager start it without a
  // console to attach to: it stays without one.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  struct TStream {
    DWORD Id;
    FILE* File;
    const char* Device;
    const char* Mode;
  };
  const TStream streams[] = {
      {STD_INPUT_HANDLE, stdin, "CONIN$", "r"},
      {STD_OUTPUT_HANDLE, stdout, "CONOUT$", "w"},
      {STD_ERROR_HANDLE, stderr, "CONOUT$", "w"},
  };
  for (const auto& stream : streams) {
    const HANDLE handle = GetStdHandle(stream.Id);
    // A stream already redirected to a file or pipe keeps its target; only those without a usable
    // handle are pointed at the console.
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN) continue;
    // The C runtime's stream and the system's handle both: std::cout writes
    // through the first, the access log through the second.
    if (!std::freopen(stream.Device, stream.Mode, stream.File)) continue;
    SetStdHandle(stream.Id, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream.File))));
  }
}
