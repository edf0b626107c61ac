// Reads the run path from the executable's own dynamic section, as the
// loader mapped it, and the framework library's directory from the loader.
#include "web/Library.Search.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/Platform.h"

namespace {

// The run path of the executable (DT_RUNPATH, else DT_RPATH), as written.
std::string ExecutableRunPath() {
  struct TFound {
    const ElfW(Dyn)* Dynamic = nullptr;
    ElfW(Addr) Base = 0;
  } found;
  // The executable is the first object the loader lists.
  dl_iterate_phdr(
      [](dl_phdr_info* aInfo, std::size_t, void* aFound) {
        auto& into = *static_cast<TFound*>(aFound);
        for (ElfW(Half) index = 0; index < aInfo->dlpi_phnum; ++index) {
          if (aInfo->dlpi_phdr[index].p_type == PT_DYNAMIC) {
            into.Dynamic = reinterpret_cast<const ElfW(Dyn)*>(aInfo->dlpi_addr + aInfo->dlpi_phdr[index].p_vaddr);
          }
        }
        into.Base = aInfo->dlpi_addr;
        return 1;
      },
      &found);
  if (found.Dynamic == nullptr) return {};
  ElfW(Addr) strings = 0;
  ElfW(Xword) runPath = 0;
  bool hasRunPath = false;
  for (const ElfW(Dyn)* entry = found.Dynamic; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
    if (entry->d_tag == DT_RUNPATH || (entry->d_tag == DT_RPATH && !hasRunPath)) {
      runPath = entry->d_un.d_val;
      hasRunPath = true;
    }
  }
  if (!hasRunPath || strings == 0) return {};
  // The loader relocates the addresses of a writable dynamic section; a
  // read-only one keeps them relative to the load address.
  if (strings < found.Base) strings += found.Base;
  return reinterpret_cast<const char*>(strings + runPath);
}

// The directory of the framework library as the loader found it.
std::filesystem::path FrameworkDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&ExecutablePath), &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::weakly_canonical(info.dli_fname).parent_path();
}

}  // namespace

bool CapabilityKeepsLibrariesFound() {
  const std::filesystem::path framework = FrameworkDirectory();
  if (framework.empty()) return false;
  const std::string runPath = ExecutableRunPath();
  std::string_view rest = runPath;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(':'), rest.size());
    const std::filesystem::path entry(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    std::error_code error;
    if (entry.is_absolute() && entry.native().find('$') == std::string::npos &&
        std::filesystem::equivalent(entry, framework, error)) {
      return true;
    }
  }
  return false;
}
