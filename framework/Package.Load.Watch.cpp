#include "framework/Package.Load.Watch.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

namespace {

// Read by the handlers, which may run on any thread at any moment: fixed
// storage, written only while no load is watched.
char GPath[4096];
volatile std::sig_atomic_t GWatching = 0;
volatile std::sig_atomic_t GReported = 0;

std::mutex& LoadLock() {
  static std::mutex lock;
  return lock;
}

void Report(const char* aHow) {
  if (GReported != 0) {
    return;
  }
  GReported = 1;
  std::fputs("The package \"", stderr);
  std::fputs(GPath, stderr);
  std::fputs("\" ended the process while it was loading: ", stderr);
  std::fputs(aHow, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

std::terminate_handler GPreviousTerminate = nullptr;
void (*GPreviousAbort)(int) = SIG_DFL;

[[noreturn]] void OnTerminate() {
  if (GWatching != 0) {
    std::string how = "it raised an exception that nothing caught";
    try {
      if (const auto current = std::current_exception()) std::rethrow_exception(current);
    } catch (const std::exception& error) {
      how += ": ";
      how += error.what();
    } catch (...) {
      how += ", not a std::exception";
    }
    Report(how.c_str());
  }
  if (GPreviousTerminate != nullptr) GPreviousTerminate();
  std::abort();
}

extern "C" void OnAbort(int) {
  if (GWatching != 0) Report("it called abort()");
  // Once the handler returns, abort() ends the process with SIGABRT as before.
}

extern "C" void OnExit() {
  if (GWatching != 0) Report("it called exit()");
}

}  // namespace

TPackageLoadWatch::TPackageLoadWatch(const std::filesystem::path& aPath) : FLock(LoadLock()) {
  static const bool exitHooked = std::atexit(OnExit) == 0;
  static_cast<void>(exitHooked);
  const std::string path = aPath.string();
  const std::size_t length = std::min(path.size(), sizeof GPath - 1);
  std::memcpy(GPath, path.data(), length);
  GPath[length] = '\0';
  GPreviousTerminate = std::set_terminate(OnTerminate);
  GPreviousAbort = std::signal(SIGABRT, OnAbort);
  GWatching = 1;
}

TPackageLoadWatch::~TPackageLoadWatch() {
  GWatching = 0;
  std::signal(SIGABRT, GPreviousAbort == SIG_ERR ? SIG_DFL : GPreviousAbort);
  std::set_terminate(GPreviousTerminate);
}
