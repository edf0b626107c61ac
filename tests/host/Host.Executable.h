// The host executable in the tests' own copy of bin/, beside just the
// example packages, and whether it serves the example echo on port 80.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Http.Test.Client.h"

inline const std::filesystem::path BinDirectory = APPSERVER_BIN_DIR;
#if defined(_WIN32)
inline const std::filesystem::path Host =
    std::filesystem::absolute(BinDirectory / "appserver-host.exe").make_preferred();
#else
inline const std::filesystem::path Host = BinDirectory / "appserver-host";
#endif

inline bool Contains(const std::string& aText, const std::string& aPart) {
  return aText.find(aPart) != std::string::npos;
}

inline constexpr std::uint16_t HttpPort = 80;

inline bool EchoAnswersAt(std::uint16_t aPort) {
  try {
    const auto response = HttpRequest(aPort, "GET", "/appserver/rest/TEcho/Echo/hello");
    return response.Status == 200 && Contains(response.Body, "hello");
  } catch (const std::exception&) {
    return false;
  }
}

inline bool EchoAnswers() { return EchoAnswersAt(HttpPort); }

#if !defined(_WIN32)
// Copies the host and its framework library into aDirectory, with aPackages
// beside them.
inline void CopyHostWith(const std::filesystem::path& aDirectory, const std::vector<std::filesystem::path>& aPackages) {
  for (const char* file : {"appserver-host", "libappserver-framework.so"}) {
    std::filesystem::copy_file(BinDirectory / file, aDirectory / file);
  }
  for (const auto& package : aPackages) std::filesystem::copy_file(package, aDirectory / package.filename());
}
#endif
