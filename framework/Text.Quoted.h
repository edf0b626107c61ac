// Text quoted in a message: a name, a path, a client's argument.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/Export.h"

// aText in double quotes, a NUL in it shown as \0 (a message read as a C
// string would end at it). Longer than aLongest bytes, it is cut there,
// never inside a UTF-8 character, and ends in "...", so that a message
// quoting a client's text stays readable.
APPSERVER_FRAMEWORK_API std::string Quoted(std::string_view aText, std::size_t aLongest = std::string_view::npos);
