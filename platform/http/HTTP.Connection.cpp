#include "platform/http/HTTP.Connection.h"

#include <algorithm>
#include <optional>

namespace {

// The refusal an answer of the server's own stands for; none for a failure
// of the handler, which refuses nothing.
std::optional<THTTPRefusal> RefusalOf(THTTPProtocolError aError) {
  switch (aError) {
    case THTTPProtocolError::MalformedRequest: return THTTPRefusal::MalformedRequest;
    case THTTPProtocolError::BodyTooLarge: return THTTPRefusal::BodyTooLarge;
    case THTTPProtocolError::HeaderTooLarge: return THTTPRefusal::HeaderTooLarge;
    case THTTPProtocolError::CodingNotImplemented: return THTTPRefusal::CodingNotImplemented;
    case THTTPProtocolError::BodyCodingUnsupported: return THTTPRefusal::BodyCodingUnsupported;
    case THTTPProtocolError::ServerStopping: return THTTPRefusal::Stopping;
    case THTTPProtocolError::ClientBusy: return THTTPRefusal::ClientShare;
    case THTTPProtocolError::ClientConnections: return THTTPRefusal::ClientConnections;
    case THTTPProtocolError::MemoryBusy: return THTTPRefusal::MemoryBudget;
    case THTTPProtocolError::HandlerFailed:
    case THTTPProtocolError::ResponseUnsendable: break;
  }
  return std::nullopt;
}

}  // namespace

void THTTPConnectionRegistry::SetOwnAnswer(TWebResponse& aResponse, THTTPProtocolError aError,
                                           std::string_view aMessage, std::string_view aPath) const {
  if (const auto refusal = RefusalOf(aError)) FStatistics->CountRefusal(*refusal);
  SetProtocolErrorResponse(aResponse, aError, aMessage);
  // A refusal for want of room passes: the client may try again shortly.
  if (aError == THTTPProtocolError::ClientBusy || aError == THTTPProtocolError::ClientConnections ||
      aError == THTTPProtocolError::MemoryBusy) {
    aResponse.SetCustomHeader("Retry-After", "1");
  }
  if (aError == THTTPProtocolError::ServerStopping) {
    const auto& answers = FLimits.StopAnswers;
    const auto found = std::find_if(answers.begin(), answers.end(),
                                    [&](const THTTPStopAnswer& aAnswer) { return aAnswer.Path == aPath; });
    if (found != answers.end()) aResponse.Content = found->Body;
  }
  if (FCrossOrigin != nullptr) FCrossOrigin->ApplyToOwnAnswer(aPath, aResponse);
}

std::string THTTPConnectionRegistry::BudgetMessage() const {
  return "The server holds as much for its clients (answers being written, request bodies being read) as its "
         "budget of " + std::to_string(FLimits.MemoryBudget) + " bytes allows; try again later";
}

bool THTTPConnectionRegistry::TryHold(std::size_t aBytes) {
  // Never past the budget: of two racing for the last room, one sees the other.
  const std::size_t before = FHeld.fetch_add(aBytes, std::memory_order_relaxed);
  if (before + aBytes > FLimits.MemoryBudget) {
    FHeld.fetch_sub(aBytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

THTTPConnectionRegistry::TEntry THTTPConnectionRegistry::Add(std::weak_ptr<THTTPConnectionBase> aConnection) {
  std::lock_guard lock(FMutex);
  return FConnections.insert(FConnections.end(), std::move(aConnection));
}

void THTTPConnectionRegistry::Remove(TEntry aEntry) {
  std::lock_guard lock(FMutex);
  FConnections.erase(aEntry);
  // Only a stop waits for connections to go.
  if (IsStopping()) {
    FRemoved.notify_all();
  }
}

std::vector<std::shared_ptr<THTTPConnectionBase>> THTTPConnectionRegistry::Snapshot() {
  std::vector<std::shared_ptr<THTTPConnectionBase>> connections;
  std::lock_guard lock(FMutex);
  connections.reserve(FConnections.size());
  for (const auto& weak : FConnections) {
    if (auto connection = weak.lock()) {
      connections.push_back(std::move(connection));
    }
  }
  return connections;
}

bool THTTPConnectionRegistry::WaitUntilAtMost(std::size_t aCount, std::chrono::steady_clock::time_point aDeadline) {
  std::unique_lock lock(FMutex);
  return FRemoved.wait_until(lock, aDeadline, [&] { return FConnections.size() <= aCount; });
}
