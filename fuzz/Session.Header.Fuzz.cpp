// The session manager under arbitrary session headers and client addresses,
// with a small table so that its bounds are reached: each step finds or
// makes a session for an id (new bytes, the id of a session made before, or
// such an id altered) from an address, directly or through the session
// header of a request. A session found by its id is the one that id was
// given to; a new session's id is well formed and names no other live
// session; the table keeps within its bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/Fuzz.Checks.h"
#include "platform/methods/HTTP.Method.Call.h"
#include "platform/methods/Method.Server.h"
#include "platform/methods/Session.Manager.h"

namespace {

constexpr std::size_t MaxSessions = 64;
constexpr std::size_t MaxSessionsPerClient = 8;

bool IsWellFormedId(std::string_view aId) {
  return aId.size() == 32 && aId.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto& sessions = TSessionManager::Instance();
  sessions.SetMaxSessions(MaxSessions);
  sessions.SetMaxSessionsPerClient(MaxSessionsPerClient);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  FuzzedDataProvider input(aData, aSize);
  auto& sessions = TSessionManager::Instance();
  // What a request's session is read through: the method server of the table.
  static TMethodServer server(sessions);
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::weak_ptr<TSession>> given;
  while (input.remaining_bytes() > 0) {
    std::string id;
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0: id = input.ConsumeRandomLengthString(64); break;
      case 1:
        if (!ids.empty()) id = ids[input.ConsumeIntegralInRange<std::size_t>(0, ids.size() - 1)];
        break;
      case 2:
        if (!ids.empty()) {
          id = ids[input.ConsumeIntegralInRange<std::size_t>(0, ids.size() - 1)];
          id[input.ConsumeIntegralInRange<std::size_t>(0, id.size() - 1)] = input.ConsumeIntegral<char>();
        }
        break;
      default: id = input.ConsumeRandomLengthString(64) + (ids.empty() ? std::string() : ids.back()); break;
    }
    const std::string address = input.ConsumeRandomLengthString(48);

    // The session that id was given to, while it lives.
    std::shared_ptr<TSession> expected;
    if (const auto found = given.find(id); found != given.end()) expected = found->second.lock();

    std::shared_ptr<TSession> session;
    if (input.ConsumeBool()) {
      session = sessions.FindOrCreate(id, address);
    } else {
      TWebRequest request;
      request.ClientAddress = address;
      request.Headers.emplace_back(input.ConsumeBool() ? "x-appserver-session" : std::string(SessionHeader), id);
      TWebResponse response;
      session = SessionOf(server, request, response);
      FuzzRequire(!response.CustomHeaders.empty() && response.CustomHeaders.front().second == session->GetId(),
                  "an answer does not name the session it was given", id);
    }
    FuzzRequire(session != nullptr, "no session for an id", id);
    if (expected) FuzzRequire(session == expected, "a live session's id finds another session", id);
    const std::string& found = session->GetId();
    FuzzRequire(IsWellFormedId(found), "a session has a malformed id", found);
    auto& known = given[found];
    if (const auto before = known.lock()) {
      FuzzRequire(before == session, "two live sessions share an id", found);
    } else {
      known = session;
      ids.push_back(found);
    }
    FuzzRequire(sessions.GetSessionCount() <= MaxSessions, "more sessions live than the table holds");
    FuzzRequire(sessions.GetProtectedSessionCount() <= MaxSessions * 4 / 5, "more sessions protected than allowed");
  }
  sessions.TerminateAllSessions();
  return 0;
}
