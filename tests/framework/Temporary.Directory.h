// A private temporary directory for a test, removed with everything in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/support/Child.Process.h"

class TTemporaryDirectory {
 public:
  TTemporaryDirectory() = default;
  // A test may have closed the directory itself; open it again so that it
  // can be removed.
  ~TTemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::permissions(Path(), std::filesystem::perms::owner_all, ignored);
  }
  TTemporaryDirectory(const TTemporaryDirectory&) = delete;
  TTemporaryDirectory& operator=(const TTemporaryDirectory&) = delete;

  const std::filesystem::path& Path() const { return FDirectory.Path(); }

  std::filesystem::path WriteFile(const std::filesystem::path& aRelative, const std::string& aContent) const {
    auto path = Path() / aRelative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << aContent;
    return path;
  }

 private:
  TScratchDirectory FDirectory;
};
