// REST calls through a web module of the application server to the real
// packages, TValueTypes among them: the input is "<verb> <path after
// /appserver/rest/>", a line feed, and the body, so that path arguments and
// body arguments of every value type are read, converted and answered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/Fuzz.Checks.h"
#include "fuzz/Fuzz.Packages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadFuzzPackages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view input(reinterpret_cast<const char*>(aData), aSize);
  const std::size_t lineEnd = std::min(input.find('\n'), input.size());
  const std::string_view line = input.substr(0, lineEnd);
  const std::size_t verbEnd = std::min(line.find(' '), line.size());
  const std::string_view path = line.substr(std::min(verbEnd + 1, line.size()));
  if (NamesBlockingMethod(path)) return 0;

  TWebRequest request;
  request.Method = line.substr(0, verbEnd);
  request.PathInfo = "/appserver/rest/" + std::string(path);
  request.Body = input.substr(std::min(lineEnd + 1, input.size()));
  request.ClientAddress = "192.0.2.1";
  TWebResponse response;
  DispatchToModule(request, response);
  EndFuzzSessions();
  return 0;
}
