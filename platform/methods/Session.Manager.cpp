/*
 * Keeps sessions in shards picked by a hash of the id, each with its own lock, and runs method
 * calls and prepared commands on them. FindOrCreate ends a shard's idle sessions, then renews the
 * session named or links a new one. A session starts in the probation list and moves to the
 * protected list when used again; room is made from the front of these lists. Ended sessions are
 * collected and released after the shard's lock, because destroying one can run instance
 * destructors and returns its commands to the shared budget.
 */
#include "platform/methods/Session.Manager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "framework/Errors.h"
#include "framework/Never.Destroyed.h"
#include "platform/methods/Random.Source.h"
#include "platform/web/Web.Errors.h"

// One instance of a server class in a session. Its lock serialises the
// calls on that instance.
struct TSession::TInstanceSlot {
  std::mutex Lock;
  TServerInstance Instance;
};

TSession::TSession(std::string aId, const TClientKey& aClient, TCommandBudget& aCommandBudget)
    : FId(std::move(aId)), FClient(aClient), FCommandBudget(aCommandBudget) {}

TSession::~TSession() {
  // Commands the client left open return to the budget here, so the budget must outlive every
  // session.
  if (!FCommands.empty()) FCommandBudget.GiveBack(FClient, FCommands.size());
}

boost::json::value TSession::Call(const TServerClassDescriptor& aClass, const TMethodDescriptor& aMethod,
                                  std::span<const boost::json::value> aArguments) {
  std::shared_ptr<TInstanceSlot> slot;
  {
    // FLock covers only finding the slot, so a slow method holds up neither other classes nor the
    // commands of this session.
    std::lock_guard lock(FLock);
    auto& entry = FInstances[&aClass];
    if (!entry) entry = std::make_shared<TInstanceSlot>();
    slot = entry;
  }
  // Held through creation and the call, so two first calls cannot both create an instance. The
  // mutex is not recursive: a method must not call its own class again through the same session.
  std::lock_guard lock(slot->Lock);
  if (!slot->Instance) {
    slot->Instance = aClass.CreateInstance ? aClass.CreateInstance() : nullptr;
    if (!slot->Instance) {
      throw EAppServerError("Cannot create an instance of server class " + aClass.ClassName +
                            ": its package supplied none");
    }
  }
  return aMethod.Invoke(slot->Instance.get(), aArguments);
}

std::uint64_t TSession::AddCommand(const TPreparedCommand& aCommand) {
  std::lock_guard lock(FLock);
  if (FCommands.size() >= MaxCommands) {
    throw EMalformedRequest("This session already holds " + std::to_string(MaxCommands) +
                            " prepared commands; close some before preparing more");
  }
  // Charged before the command is stored and refunded if storing fails. The budget's lock is taken
  // inside the session's; the budget never calls into a session, so the order cannot reverse.
  FCommandBudget.Take(FClient);
  // A handle is used up even when storing fails, so an old handle never reaches a newer command.
  const std::uint64_t handle = FNextHandle++;
  try {
    FCommands.emplace(handle, aCommand);
  } catch (...) {
    FCommandBudget.GiveBack(FClient, 1);
    throw;
  }
  return handle;
}

// Returns a copy made under the lock, so the caller can go on using it while another thread
// removes the command.
TPreparedCommand TSession::FindCommand(std::uint64_t aHandle) const {
  std::lock_guard lock(FLock);
  auto found = FCommands.find(aHandle);
  if (found == FCommands.end()) {
    throw ENotFound("This session has no command with handle " + std::to_string(aHandle) +
                    "; prepare it again (sessions end after being idle and when the server stops)");
  }
  return found->second;
}

void TSession::RemoveCommand(std::uint64_t aHandle) {
  std::lock_guard lock(FLock);
  if (FCommands.erase(aHandle) == 0) {
    throw ENotFound("This session has no command with handle " + std::to_string(aHandle));
  }
  FCommandBudget.GiveBack(FClient, 1);
}

// An IPv4 client's key differs from another's only in its low half. The multiplier is odd, so
// different low halves still give different products.
std::size_t TClientKeyHash::operator()(const TClientKey& aKey) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, aKey.data(), sizeof high);
  std::memcpy(&low, aKey.data() + sizeof high, sizeof low);
  return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15u));
}

TClientKey ClientKeyOf(std::string_view aAddress) {
  // A zone ("%eth0") names the interface the address was reached on.
  aAddress = aAddress.substr(0, aAddress.find('%'));
  if (const auto v4 = boost::urls::parse_ipv4_address(aAddress)) return boost::urls::ipv6_address(*v4).to_bytes();
  const auto v6 = boost::urls::parse_ipv6_address(aAddress);
  // Every text that is no address gets the same key, so all such clients share one client's
  // limits.
  if (!v6) return {};
  TClientKey key = v6->to_bytes();
  // Only the first 64 bits tell IPv6 clients apart: 2001:db8:0:1::5 and 2001:db8:0:1::9 are one
  // client. A mapped address keeps all its bytes, as its IPv4 part stands in the last four.
  if (!v6->is_v4_mapped()) std::fill(key.begin() + 8, key.end(), 0);
  return key;
}

void TCommandBudget::Take(const TClientKey& aClient) {
  std::lock_guard lock(FLock);
  const std::size_t limit = FLimit.load(std::memory_order_relaxed);
  if (FCount.load(std::memory_order_relaxed) >= limit) {
    throw EAppServerError(TErrorKind::Unavailable,
                          "The server holds as many prepared commands as it allows (" + std::to_string(limit) +
                              "); close commands no longer needed, or try again later");
  }
  std::size_t& ofClient = FByClient[aClient];
  const std::size_t clientLimit = FClientLimit.load(std::memory_order_relaxed);
  if (ofClient >= clientLimit) {
    // The lookup above creates a record at 0; with a client limit of 0 it is removed again, so a
    // refused client leaves nothing behind.
    if (ofClient == 0) FByClient.erase(aClient);
    throw EAppServerError(TErrorKind::Unavailable, "The sessions of this client hold as many prepared commands as one "
                                                   "client may (" + std::to_string(clientLimit) +
                                                       "); close commands no longer needed");
  }
  ++ofClient;
  FCount.fetch_add(1, std::memory_order_relaxed);
}

void TCommandBudget::GiveBack(const TClientKey& aClient, std::size_t aCount) noexcept {
  std::lock_guard lock(FLock);
  FCount.fetch_sub(aCount, std::memory_order_relaxed);
  auto found = FByClient.find(aClient);
  if (found == FByClient.end()) return;
  // Clamped, so the unsigned count cannot wrap below zero; a record that reaches 0 is dropped to
  // keep the map to clients that hold commands.
  found->second -= std::min(found->second, aCount);
  if (found->second == 0) FByClient.erase(found);
}

namespace {

std::atomic<TSessionManager*> GCurrentSessionManager{nullptr};

// 128 bits as hex, then aRoute after a "." when there is one. Random bytes
// are read from the system in blocks, so creating a session costs a system
// call only now and then.
std::string RandomSessionId(std::string_view aRoute) {
  struct TRandomBlock {
    std::array<std::byte, 4096> Bytes;
    // Starts as fully used, so a thread's first id fills the block. One fill serves 4096 / 16 =
    // 256 ids.
    std::size_t Used = 4096;
  };
  thread_local TRandomBlock block;
  constexpr std::size_t IdBytes = 16;
  if (block.Used + IdBytes > block.Bytes.size()) {
    // If this raises, Used still marks the block as spent and the next call reads again.
    FillRandomBytes(block.Bytes);
    block.Used = 0;
  }
  static constexpr char Digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(IdBytes * 2 + (aRoute.empty() ? 0 : 1 + aRoute.size()));
  id.assign(IdBytes * 2, '0');
  for (std::size_t index = 0; index < IdBytes; ++index) {
    const auto byte = std::to_integer<unsigned>(block.Bytes[block.Used + index]);
    // The high half of the byte comes first: 0xA7 becomes "a7".
    id[2 * index] = Digits[byte >> 4];
    id[2 * index + 1] = Digits[byte & 0xF];
  }
  // Spent bytes are wiped, so an id never stays behind in the block.
  std::fill_n(block.Bytes.begin() + static_cast<std::ptrdiff_t>(block.Used), IdBytes, std::byte{0});
  block.Used += IdBytes;
  if (!aRoute.empty()) (id += '.') += aRoute;
  return id;
}

}  // namespace

TSessionManager::TSessionManager() = default;

TSessionManager& TSessionManager::Instance() {
  static TNeverDestroyed<TSessionManager> manager;
  static const bool published = (GCurrentSessionManager.store(&manager.Value, std::memory_order_release), true);
  (void)published;
  return manager.Value;
}

// Gives nullptr until Instance has run once, so a caller can look for the manager without creating
// it.
TSessionManager* TSessionManager::Current() { return GCurrentSessionManager.load(std::memory_order_acquire); }

TSessionManager::TShard& TSessionManager::ShardOf(std::string_view aId) {
  return FShards[std::hash<std::string_view>{}(aId) % ShardCount];
}

// With route "n1", "ab12.n1" passes while "ab12.n2" and "ab12" do not; with no route, only an id
// without a dot passes.
bool TSessionManager::HasRoute(std::string_view aId, std::string_view aRoute) {
  const std::size_t dot = aId.rfind('.');
  if (aRoute.empty()) return dot == std::string_view::npos;
  return dot != std::string_view::npos && aId.substr(dot + 1) == aRoute;
}

void TSessionManager::SetRoute(std::string_view aRoute) {
  std::lock_guard lock(FRoutesLock);
  auto known = std::find(FRoutes.begin(), FRoutes.end(), aRoute);
  // Known routes are reused and none is removed, because FindOrCreate reads the current string
  // through FRoute without this lock.
  if (known == FRoutes.end()) known = FRoutes.emplace_after(FRoutes.before_begin(), aRoute);
  FRoute.store(&*known, std::memory_order_release);
}

TSessionManager::TShardLimits TSessionManager::ShardLimits() const {
  // The limits are split evenly over the shards and rounded down, but never below one. A share of
  // 100 sessions gives 20 places to probation and 80 to protected; a share of 1 gives 1 and 0.
  const std::size_t sessions = std::max<std::size_t>(1, FMaxSessions.load(std::memory_order_relaxed) / ShardCount);
  // At least one place stays for probation, so that a new session can be kept.
  const std::size_t probation = std::max<std::size_t>(1, sessions / 5);
  const std::size_t perClient =
      std::max<std::size_t>(1, FMaxSessionsPerClient.load(std::memory_order_relaxed) / ShardCount);
  return {sessions, sessions - std::min(sessions, probation), perClient};
}

TSessionManager::TEntryList& TSessionManager::SegmentOf(TShard& aShard, bool aProtected) {
  return aProtected ? aShard.Protected : aShard.Probation;
}

TSessionManager::TEntryList& TSessionManager::SegmentOf(TClientSessions& aClient, bool aProtected) {
  return aProtected ? aClient.Protected : aClient.Probation;
}

// The entry joins both lists or neither: if the client's list cannot take it, the shard's
// insertion is undone.
void TSessionManager::Link(TShard& aShard, TEntry& aEntry) {
  aEntry.Protected = false;
  aEntry.InSegment = aShard.Probation.insert(aShard.Probation.end(), &aEntry);
  try {
    aEntry.InClient = aEntry.Client->Probation.insert(aEntry.Client->Probation.end(), &aEntry);
  } catch (...) {
    aShard.Probation.erase(aEntry.InSegment);
    throw;
  }
}

void TSessionManager::MoveToBack(TShard& aShard, TEntry& aEntry, bool aProtected) {
  // Splicing moves the list nodes themselves: a call allocates nothing here.
  SegmentOf(aShard, aProtected).splice(SegmentOf(aShard, aProtected).end(), SegmentOf(aShard, aEntry.Protected),
                                       aEntry.InSegment);
  TClientSessions& client = *aEntry.Client;
  SegmentOf(client, aProtected).splice(SegmentOf(client, aProtected).end(), SegmentOf(client, aEntry.Protected),
                                       aEntry.InClient);
  // Changed last, since both splices need the old value to find the list the entry is leaving.
  aEntry.Protected = aProtected;
}

void TSessionManager::End(TShard& aShard, TEntry& aEntry, TEnded& aEnded) {
  // Comes first: the copy keeps the id and client key readable while the entry is erased, and if
  // it raises, nothing has changed yet.
  aEnded.push_back(aEntry.Session);
  SegmentOf(aShard, aEntry.Protected).erase(aEntry.InSegment);
  SegmentOf(*aEntry.Client, aEntry.Protected).erase(aEntry.InClient);
  const TSession& session = *aEnded.back();
  if (aEntry.Client->Count() == 0) aShard.ByClient.erase(session.GetClient());
  aShard.ById.erase(session.GetId());
}

void TSessionManager::Use(TShard& aShard, TEntry& aEntry, const TShardLimits& aLimits, TClock::time_point aNow) {
  aEntry.LastUse = aNow;
  const bool promoted = !aEntry.Protected;
  MoveToBack(aShard, aEntry, true);
  // A session that was already protected only changes its place, so the protected part has not
  // grown.
  if (!promoted) return;
  // A promotion beyond the protected part's size moves one protected session
  // back to probation: the client's own while it holds its share, so that
  // one client cannot push the others' sessions out.
  TClientSessions& client = *aEntry.Client;
  while (aShard.Protected.size() > aLimits.Protected) {
    // With 80 protected places and a share of 10, the 81st promotion sends back the client's own
    // oldest if it now has 11 protected, otherwise the shard's oldest.
    TEntryList& from = client.Protected.size() > aLimits.PerClient ? client.Protected : aShard.Protected;
    MoveToBack(aShard, *from.front(), false);
  }
}

void TSessionManager::MakeRoom(TShard& aShard, const TClientKey& aClient, const TShardLimits& aLimits,
                               TEnded& aEnded) {
  // aShard.ById counts the new session already; the lists do not hold it yet.
  while (aShard.ById.size() > aLimits.Sessions) {
    // Looked up anew each round, because End erases the client's record together with its last
    // session.
    auto found = aShard.ByClient.find(aClient);
    const bool ownShare = found != aShard.ByClient.end() && found->second.Count() >= aLimits.PerClient;
    TEntryList& probation = ownShare ? found->second.Probation : aShard.Probation;
    TEntryList& protectedOnes = ownShare ? found->second.Protected : aShard.Protected;
    // The limit is at least 1, so ById holds two or more here and the lists at least one; front is
    // valid. Protected sessions go only when the chosen probation list is empty.
    End(aShard, *(probation.empty() ? protectedOnes : probation).front(), aEnded);
  }
}

void TSessionManager::EndIdle(TShard& aShard, TClock::time_point aNow, TEnded& aEnded) const {
  // Each list is checked from the front and left at the first session still in time. The caller
  // read aNow before taking the lock, so LastUse may be later; the negative difference counts as
  // in time.
  const std::chrono::milliseconds idleTimeout(FIdleTimeoutMs.load(std::memory_order_relaxed));
  for (TEntryList* segment : {&aShard.Probation, &aShard.Protected}) {
    while (!segment->empty() && aNow - segment->front()->LastUse >= idleTimeout) End(aShard, *segment->front(), aEnded);
  }
}

std::shared_ptr<TSession> TSessionManager::FindOrCreate(std::string_view aId, std::string_view aClientAddress) {
  const auto now = TClock::now();
  const TShardLimits limits = ShardLimits();
  const std::string_view route = *FRoute.load(std::memory_order_acquire);
  // Declared before any shard lock is taken, so the sessions in it are released after the lock.
  TEnded ended;

  // An id with another route is not looked up at all; the request gets a new session.
  if (!aId.empty() && HasRoute(aId, route)) {
    TShard& shard = ShardOf(aId);
    std::lock_guard lock(shard.Lock);
    EndIdle(shard, now, ended);
    auto found = shard.ById.find(aId);
    if (found != shard.ById.end()) {
      TEntry& entry = found->second;
      // A session that a demotion took out of the order of last use may have
      // idled out without EndIdle seeing it.
      if (now - entry.LastUse < GetIdleTimeout()) {
        Use(shard, entry, limits, now);
        return entry.Session;
      }
      End(shard, entry, ended);
    }
  }

  const TClientKey client = ClientKeyOf(aClientAddress);
  // An id that was not found is never adopted: the new session draws its own, which may fall into
  // another shard. The first shard's lock is free by now, so only one is held at a time.
  for (;;) {
    auto session = std::make_shared<TSession>(RandomSessionId(route), client, FCommandBudget);
    TShard& shard = ShardOf(session->GetId());
    std::lock_guard lock(shard.Lock);
    EndIdle(shard, now, ended);
    // 128 random bits practically never repeat; should they, draw again.
    auto [position, inserted] = shard.ById.try_emplace(session->GetId());
    if (!inserted) continue;
    try {
      MakeRoom(shard, client, limits, ended);
      TEntry& entry = position->second;
      entry.Session = session;
      // Taken only after MakeRoom, which may erase this client's record and would leave an earlier
      // pointer dangling.
      entry.Client = &shard.ByClient[client];
      entry.LastUse = now;
      Link(shard, entry);
    } catch (...) {
      // Link has undone its own insertions, so only the unlinked entry and a client record left
      // without sessions remain to be removed.
      shard.ById.erase(session->GetId());
      if (auto empty = shard.ByClient.find(client); empty != shard.ByClient.end() && empty->second.Count() == 0) {
        shard.ByClient.erase(empty);
      }
      throw;
    }
    return session;
  }
}

void TSessionManager::TerminateAllSessions() {
  for (TShard& shard : FShards) {
    TEnded ended;
    std::lock_guard lock(shard.Lock);
    // Reserving first means no push_back can fail halfway and leave entries whose session was
    // moved out. A caller that still holds a session keeps it alive.
    ended.reserve(shard.ById.size());
    for (auto& [id, entry] : shard.ById) ended.push_back(std::move(entry.Session));
    shard.Probation.clear();
    shard.Protected.clear();
    shard.ByClient.clear();
    shard.ById.clear();
  }
}

// Applies to existing sessions too, since their last use is compared with the value current at the
// check.
void TSessionManager::SetIdleTimeout(std::chrono::milliseconds aTimeout) {
  FIdleTimeoutMs.store(aTimeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds TSessionManager::GetIdleTimeout() const {
  return std::chrono::milliseconds(FIdleTimeoutMs.load(std::memory_order_relaxed));
}

// A lower limit ends nothing at once; a shard shrinks to it when the next new session is placed
// there.
void TSessionManager::SetMaxSessions(std::size_t aMaxSessions) {
  FMaxSessions.store(aMaxSessions, std::memory_order_relaxed);
}

std::size_t TSessionManager::GetMaxSessions() const { return FMaxSessions.load(std::memory_order_relaxed); }

void TSessionManager::SetMaxSessionsPerClient(std::size_t aMaxSessions) {
  FMaxSessionsPerClient.store(aMaxSessions, std::memory_order_relaxed);
}

std::size_t TSessionManager::GetMaxSessionsPerClient() const {
  return FMaxSessionsPerClient.load(std::memory_order_relaxed);
}

// Shards are locked one after another, so the sum may mix moments while other threads add or end
// sessions.
std::size_t TSessionManager::GetSessionCount() const {
  std::size_t count = 0;
  for (const TShard& shard : FShards) {
    std::lock_guard lock(shard.Lock);
    count += shard.ById.size();
  }
  return count;
}

std::size_t TSessionManager::GetProtectedSessionCount() const {
  std::size_t count = 0;
  for (const TShard& shard : FShards) {
    std::lock_guard lock(shard.Lock);
    count += shard.Protected.size();
  }
  return count;
}
