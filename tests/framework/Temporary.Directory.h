// A private temporary directory for a test, removed with everything in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

class TTemporaryDirectory {
 public:
  // A name no other directory has, made the way mkdtemp makes one (which
  // Windows lacks), and then opened to its owner alone.
  TTemporaryDirectory() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && FPath.empty(); ++attempt) {
      const auto path = base / ("appserver-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(path)) FPath = path;
    }
    if (FPath.empty()) throw std::runtime_error("cannot create a temporary directory in " + base.string());
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all);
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
