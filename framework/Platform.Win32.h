// Text and error helpers that every Windows platform file shares: the
// system's UTF-16 text to and from the UTF-8 that the rest of the system
// speaks, and a Win32 error code as a message a user can read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "framework/Export.h"

// Frees what the system allocated with LocalAlloc (FormatMessage,
// CommandLineToArgvW, security descriptors), for std::unique_ptr.
struct APPSERVER_FRAMEWORK_API TLocalFree {
  void operator()(void* aMemory) const noexcept;
};

APPSERVER_FRAMEWORK_API std::wstring WideText(std::string_view aText);
APPSERVER_FRAMEWORK_API std::string Utf8Text(std::wstring_view aText);

// The system's message for aErrorCode (a Win32 error or an HRESULT), with its
// inserts ("%1", "%2", ...) filled from aInserts in order and the code
// appended: "The specified service does not exist as an installed service.
// (error 1060)".
APPSERVER_FRAMEWORK_API std::string SystemErrorText(std::uint32_t aErrorCode,
                                                    std::initializer_list<std::string_view> aInserts = {});
