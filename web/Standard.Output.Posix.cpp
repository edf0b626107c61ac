#include "web/Standard.Output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "framework/Never.Destroyed.h"
#include "framework/Reload.h"

namespace {

void IgnorePipeSignal() {
  // A reader of a pipe that goes away (a `| head`) must end the lines, not
  // the host: SIGPIPE is ignored unless someone handles it already.
  static std::once_flag ignorePipeSignal;
  std::call_once(ignorePipeSignal, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

void WriteWhole(int aDescriptor, std::string_view aText) noexcept {
  while (!aText.empty()) {
    const ssize_t written = ::write(aDescriptor, aText.data(), aText.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    aText.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The access log's file in the service's logs directory. Its descriptor
// keeps its number for the life of the process: a reopen puts the new file
// in its place in one step (dup2), so a write in flight meets the old file
// or the new one, never a closed descriptor.
class TAccessLogFile {
 public:
  TAccessLogFile() {
    const char* directories = std::getenv("LOGS_DIRECTORY");
    if (directories == nullptr || *directories == '\0') return;
    // Several directories are separated by ":"; the first is the unit's own.
    FPath = std::string(directories, std::strcspn(directories, ":")) + "/access.log";
    const int opened = Open();
    if (opened < 0) return;
    FDescriptor = opened;
    FReopen = OnReload([this] { Reopen(); });
  }

  int Descriptor() const { return FDescriptor; }

 private:
  int Open() const noexcept {
    const int opened = ::open(FPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (opened < 0) {
      std::cerr << "appserver-host: cannot open the access log \"" << FPath << "\": " << std::strerror(errno)
                << "; its lines go to standard output" << std::endl;
    }
    return opened;
  }

  void Reopen() noexcept {
    const int opened = Open();
    if (opened < 0) return;
    ::dup2(opened, Descriptor());
    ::close(opened);
  }

  std::string FPath;
  int FDescriptor = STDOUT_FILENO;
  TReloadHook FReopen;
};

}  // namespace

void WriteStandardOutput(std::string_view aText) noexcept {
  IgnorePipeSignal();
  WriteWhole(STDOUT_FILENO, aText);
}

void WriteAccessLogOutput(std::string_view aLines) noexcept {
  IgnorePipeSignal();
  // Lines may still come from a call that a stop abandoned at exit.
  static TNeverDestroyed<TAccessLogFile> file;
  WriteWhole(file.Value.Descriptor(), aLines);
}
