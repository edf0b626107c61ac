// The process's own command line, as the kernel keeps it: NUL-separated
// parameters in /proc/self/cmdline, the program name first.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "contracts/Command.Line.h"

namespace {

TCommandLine ReadProcessCommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> parameters;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    parameters.emplace_back(text, start, stop - start);
    start = stop + 1;
  }
  if (!parameters.empty()) parameters.erase(parameters.begin());
  return TCommandLine(std::move(parameters));
}

}  // namespace

const TCommandLine& ProcessCommandLine() {
  static const TCommandLine commandLine = ReadProcessCommandLine();
  return commandLine;
}
