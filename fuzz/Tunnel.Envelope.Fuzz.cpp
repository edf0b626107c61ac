// Tunnel envelopes through a web module of the application server to the
// real packages: the input is up to eight request bodies, each ending at a
// NUL byte, posted in turn in one session (the session each answer names is
// sent with the next), so that prepare, execute and close follow each other
// on the handles they make. Every answer that names a session names one by
// a well-formed id.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Fuzz.Checks.h"
#include "fuzz/Fuzz.Packages.h"
#include "platform/methods/HTTP.Method.Call.h"
#include "platform/methods/Json.Reader.h"

namespace {

// Whether any string of aValue, member names included, names a method that blocks.
bool AnyStringNamesBlockingMethod(const boost::json::value& aValue) {
  switch (aValue.kind()) {
    case boost::json::kind::string: return NamesBlockingMethod(std::string_view(aValue.get_string()));
    case boost::json::kind::array:
      for (const auto& element : aValue.get_array()) {
        if (AnyStringNamesBlockingMethod(element)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& member : aValue.get_object()) {
        if (NamesBlockingMethod(member.key()) || AnyStringNamesBlockingMethod(member.value())) return true;
      }
      return false;
    default: return false;
  }
}

std::string_view SessionIdOf(const TWebResponse& aResponse) {
  for (const auto& [name, value] : aResponse.CustomHeaders) {
    if (name == SessionHeader) return value;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadFuzzPackages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  constexpr std::size_t MaxRequests = 8;
  std::string_view input(reinterpret_cast<const char*>(aData), aSize);
  std::vector<std::string_view> bodies;
  while (!input.empty() && bodies.size() < MaxRequests) {
    const std::size_t end = std::min(input.find('\0'), input.size());
    bodies.push_back(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  for (const auto body : bodies) {
    if (AnyStringNamesBlockingMethod(ReadRequestJson(body).Value)) return 0;
  }

  std::string session;
  for (const auto body : bodies) {
    TWebRequest request;
    request.Method = "POST";
    request.PathInfo = "/appserver/tunnel";
    request.Body = body;
    request.ClientAddress = "192.0.2.1";
    if (!session.empty()) request.Headers.emplace_back(std::string(SessionHeader), session);
    TWebResponse response;
    DispatchToModule(request, response);
    const std::string_view id = SessionIdOf(response);
    if (id.empty()) continue;
    FuzzRequire(id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos,
                "an answer names a session by a malformed id", id);
    session = id;
  }
  EndFuzzSessions();
  return 0;
}
