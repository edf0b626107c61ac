// A private temporary directory for a test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TTemporaryDirectory {
 public:
  TTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "appserver-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    FPath = pattern;
  }
  ~TTemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(FPath, ignored);
  }
  TTemporaryDirectory(const TTemporaryDirectory&) = delete;
  TTemporaryDirectory& operator=(const TTemporaryDirectory&) = delete;

  const std::filesystem::path& Path() const { return FPath; }

  std::filesystem::path WriteFile(const std::filesystem::path& aRelative, const std::string& aContent) const {
    auto path = FPath / aRelative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << aContent;
    return path;
  }

 private:
  std::filesystem::path FPath;
};
