#include "web/Standard.Output.h"

#include <csignal>
#include <cerrno>
#include <mutex>

#include <unistd.h>

void WriteStandardOutput(std::string_view aText) noexcept {
  // A reader of a pipe that goes away (a `| head`) must end the lines, not
  // the host: SIGPIPE is ignored unless someone handles it already.
  static std::once_flag ignorePipeSignal;
  std::call_once(ignorePipeSignal, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
  while (!aText.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, aText.data(), aText.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    aText.remove_prefix(static_cast<std::size_t>(written));
  }
}
