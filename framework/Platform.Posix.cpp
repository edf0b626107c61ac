/*
 * Answers the framework's platform questions through Linux: shared libraries by the dl functions,
 * the executable and its parameters from /proc, processors and the open-file limit by system
 * calls. A TSharedLibrary closes its handle on destruction, so addresses from FindSymbol must not
 * be used after that. A failed load or an unreadable executable path raises EAppServerError, while
 * the processor count falls back to 1.
 */
#include "framework/Platform.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "framework/Errors.h"
#include "framework/Package.Discovery.h"

// RTLD_LOCAL keeps a package's symbols out of the lookups of libraries loaded later, which matters
// because packages export the same entry name.
TSharedLibrary::TSharedLibrary(const std::filesystem::path& aPath, bool aBindNow)
    : FHandle(dlopen(aPath.c_str(), (aBindNow ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL)) {
  if (FHandle == nullptr) {
    const char* reason = dlerror();
    throw EAppServerError("Cannot load package \"" + aPath.string() + "\": " +
                          (reason != nullptr ? reason : "unknown reason"));
  }
}

TSharedLibrary::~TSharedLibrary() { dlclose(FHandle); }

void* TSharedLibrary::FindSymbol(const char* aName) const { return dlsym(FHandle, aName); }

std::filesystem::path ExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw EAppServerError("Cannot find the executable's own path: " + error.message());
  return path;
}

// The kernel keeps the command line as NUL-separated parameters, the program
// name first.
std::vector<std::string> ProcessArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> parameters;
  // Empty parameters are kept: "app", NUL, NUL, "-v", NUL yields "app", "" and "-v".
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    parameters.emplace_back(text, start, stop - start);
    start = stop + 1;
  }
  if (!parameters.empty()) parameters.erase(parameters.begin());
  return parameters;
}

std::string_view CatalogPackageSuffix() { return ".sm.catalog.so"; }

std::size_t UsableProcessorCount() {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (sched_getaffinity(0, sizeof processors, &processors) != 0) return 1;
  return std::max(CPU_COUNT(&processors), 1);
}

void AttachToParentConsole() {}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // The result is ignored: on failure the old limit stays in force.
  setrlimit(RLIMIT_NOFILE, &limit);
}
