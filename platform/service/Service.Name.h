// Which names the service platform lets through into service names, unit
// or registry entries, file paths and command lines.
#pragma once

#include <cstddef>
#include <string_view>

// True when aName is 1 to aMaxLength ASCII letters, digits, "_" or "-".
// Such a name is safe in a file name, a service name and a command line on
// every platform, with nothing to quote or escape.
bool IsPlainName(std::string_view aName, std::size_t aMaxLength);
