// While a package loads, the process knows which one: its static
// constructors and its entry point run then, and should one of them end the
// process (an exception that nothing catches, exit(), abort()), a line on
// standard error names the package and how it ended the process, where the
// process would otherwise end without a word of which package it was.
#pragma once

#include <filesystem>
#include <mutex>

// Watches one load for as long as it lives. Loads are watched one at a time:
// a second waits for the first to end.
class TPackageLoadWatch {
 public:
  explicit TPackageLoadWatch(const std::filesystem::path& aPath);
  ~TPackageLoadWatch();
  TPackageLoadWatch(const TPackageLoadWatch&) = delete;
  TPackageLoadWatch& operator=(const TPackageLoadWatch&) = delete;

 private:
  std::unique_lock<std::mutex> FLock;
};
