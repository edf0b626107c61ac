/*
 * Keeps what connections share whatever stream they run on: the list of live ones, the byte budget
 * and the answers the server gives by itself. A peer object ties one connection to these: Register
 * lists and counts it, and the destructor undoes both. Several threads may use the registry at
 * once, so a mutex guards the list and an atomic counter the budget. A stop must set its flag
 * before it waits for connections to go, since Remove wakes the waiter only when that flag is set.
 */
#include "platform/http/HTTP.Connection.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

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
  // Comes before the steps below because it writes the JSON body that a stop answer replaces.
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
    // Replaces the body alone, so the error's status stays. Paths must match exactly, and the
    // first of two equal entries wins.
    if (found != answers.end()) aResponse.Content = found->Body;
  }
  if (FCrossOrigin != nullptr) FCrossOrigin->ApplyToOwnAnswer(aPath, aResponse);
}

std::string THTTPConnectionRegistry::BudgetMessage() const {
  return "The server holds as much for its clients (answers being written, request bodies being read) as its "
         "budget of " + std::to_string(FLimits.MemoryBudget) + " bytes allows; try again later";
}

THTTPConnectionPeer::THTTPConnectionPeer(THTTPConnectionRegistry& aRegistry, const boost::asio::ip::address& aPeer)
    : FRegistry(aRegistry),
      FIP(NormalizeClientAddress(aPeer)),
      FAddress(FIP.to_string()),
      FTrustedProxy(aRegistry.GetClientAddresses().IsTrustedProxy(FIP)) {}

THTTPConnectionPeer::~THTTPConnectionPeer() {
  HandOver();
  // Empty when Register never ran; then there is nothing to unlist or count down.
  if (FEntry) {
    FRegistry.Remove(*FEntry);
    FRegistry.GetStatistics().CountConnection(-1);
  }
}

bool THTTPConnectionPeer::Register(std::weak_ptr<THTTPConnectionBase> aConnection) {
  // Listed before the limit is checked, so a refused connection is still seen by a stop and
  // removed by the destructor.
  FEntry = FRegistry.Add(std::move(aConnection));
  FRegistry.GetStatistics().CountConnection(1);
  FClient = FRegistry.GetClientCalls().Find(FAddress);
  // A trusted proxy's connections carry many clients: they are not counted.
  if (FTrustedProxy) return true;
  FCounted = FClient.OpenConnection(FRegistry.GetLimits().MaxConnectionsPerClient);
  return FCounted;
}

void THTTPConnectionPeer::HandOver() {
  // Clearing the flag makes a second call harmless: after a handover the destructor calls this
  // again and must not lower the count twice. A refused or proxy connection never set it.
  if (std::exchange(FCounted, false)) FClient.CloseConnection();
}

void THTTPConnectionPeer::IdentifyClient(TWebRequest& aRequest) const {
  if (FTrustedProxy) {
    FRegistry.GetClientAddresses().Resolve(aRequest, FAddress, aRequest.ClientAddress);
  } else {
    aRequest.ClientAddress = FAddress;
  }
}

THTTPClientCalls::TClient& THTTPConnectionPeer::CallsOf(std::string_view aAddress, THTTPClientCalls::TClient& aOther) {
  if (FClient.Is(aAddress)) return FClient;
  // The caller keeps aOther between requests, so a proxy's requests for clients A, A, B look up
  // twice, not three times. The returned reference may be aOther itself, which a later call for
  // another address overwrites.
  if (!aOther.Is(aAddress)) aOther = FRegistry.GetClientCalls().Find(aAddress);
  return aOther;
}

THTTPRequestFault THTTPConnectionPeer::ConnectionsFault() const {
  return {THTTPProtocolError::ClientConnections,
          "This client already has " + std::to_string(FRegistry.GetLimits().MaxConnectionsPerClient) +
              " connections open, as many as one client may; try again later"};
}

std::string THTTPConnectionRegistry::ClientShareMessage() const {
  return "This client already has " + std::to_string(FClientShare) +
         " calls running, its share of the server's threads; try again later";
}

bool THTTPConnectionRegistry::TryHold(std::size_t aBytes) {
  // Never past the budget: of two racing for the last room, one sees the other.
  const std::size_t before = FHeld.fetch_add(aBytes, std::memory_order_relaxed);
  // Adds first and backs out if that went too far. With a budget of 100 and 90 held, two callers
  // adding 8 see 90 and 98: the first reaches 98 and stays, the second would reach 106 and is
  // undone. Reaching exactly 100 is allowed.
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
    // An entry can outlive its connection briefly, until the destructor gets to Remove; such a one
    // is skipped.
    if (auto connection = weak.lock()) {
      connections.push_back(std::move(connection));
    }
  }
  return connections;
}

bool THTTPConnectionRegistry::WaitUntilAtMost(std::size_t aCount, std::chrono::steady_clock::time_point aDeadline) {
  std::unique_lock lock(FMutex);
  // The condition is checked under the mutex before sleeping and again at the deadline, so a
  // removal just before the wait is not missed.
  return FRemoved.wait_until(lock, aDeadline, [&] { return FConnections.size() <= aCount; });
}
