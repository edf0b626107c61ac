// The host executable in the tests' own copy of bin/, beside just the example packages.
#pragma once

#include <filesystem>
#include <string>

inline const std::filesystem::path BinDirectory = APPSERVER_BIN_DIR;
#if defined(_WIN32)
inline const std::filesystem::path Host = std::filesystem::absolute(BinDirectory / "appserver-host.exe").make_preferred();
#else
inline const std::filesystem::path Host = BinDirectory / "appserver-host";
#endif

inline bool Contains(const std::string& aText, const std::string& aPart) {
  return aText.find(aPart) != std::string::npos;
}
