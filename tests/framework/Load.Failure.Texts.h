// The system's own words for a package that fails to load, which the loader
// passes on: dlerror's on Linux, FormatMessage's on Windows. One source file
// per platform.
#pragma once

#include <filesystem>
#include <string>

// aPath is no shared library at all.
std::string NotALibraryText(const std::filesystem::path& aPath);
// The file is not there.
std::string NoSuchFileText();
// aPath needs something no module provides: a symbol on Linux; on Windows,
// where a DLL cannot leave an import unresolved, a DLL not beside it.
std::string UnresolvedImportText(const std::filesystem::path& aPath);
