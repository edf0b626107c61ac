// A scratch directory that a systemd service under a dynamic user can
// reach: root's, mode 0755, in /run, where the unit hides nothing (a
// scratch directory in /tmp is hidden by PrivateTmp). Only root can make
// one; the tests that need it skip otherwise, saying why.
#pragma once

#include <filesystem>

class TServiceReachableDirectory {
 public:
  TServiceReachableDirectory();
  ~TServiceReachableDirectory();
  TServiceReachableDirectory(const TServiceReachableDirectory&) = delete;
  TServiceReachableDirectory& operator=(const TServiceReachableDirectory&) = delete;

  // False when this process could not make one (it is not root).
  bool Available() const { return !FPath.empty(); }
  const std::filesystem::path& Path() const { return FPath; }

  static constexpr const char* WhyUnavailable =
      "a unit's service reaches only what root owns outside /home and /tmp; run the tests as root";

 private:
  std::filesystem::path FPath;
};
