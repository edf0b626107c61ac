// The host executable in the tests' own copy of bin/, beside just the example packages.
#pragma once

#include <filesystem>
#include <string>

inline const std::filesystem::path BinDirectory = APPSERVER_BIN_DIR;
inline const std::filesystem::path Host = BinDirectory / "appserver-host";

inline bool Contains(const std::string& aText, const std::string& aPart) {
  return aText.find(aPart) != std::string::npos;
}
