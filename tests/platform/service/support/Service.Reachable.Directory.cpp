/*
 * Creates a uniquely named directory under /run for root and removes it with its contents at the
 * end; an empty path means that there is none.
 */
#include "tests/platform/service/support/Service.Reachable.Directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

TServiceReachableDirectory::TServiceReachableDirectory() {
  if (geteuid() != 0) return;
  std::string pattern = "/run/appserver-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return;
  FPath = pattern;
  // mkdtemp makes the directory with mode 0700, which keeps other users out.
  if (chmod(FPath.c_str(), 0755) != 0) {
    std::filesystem::remove(FPath);
    FPath.clear();
  }
}

TServiceReachableDirectory::~TServiceReachableDirectory() {
  std::error_code ignored;
  if (Available()) std::filesystem::remove_all(FPath, ignored);
}
