#include "platform/methods/Session.Manager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "framework/Errors.h"
#include "framework/Never.Destroyed.h"
#include "platform/methods/Random.Source.h"
#include "platform/web/Web.Errors.h"

namespace {

// aKey as 32 lower-case hex digits, then aRoute after a "." when there is one.
std::string SessionId(const TSessionKey& aKey, std::string_view aRoute) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(aKey.size() * 2 + (aRoute.empty() ? 0 : 1 + aRoute.size()));
  for (const unsigned char byte : aKey) {
    id += Digits[byte >> 4];
    id += Digits[byte & 0xF];
  }
  if (!aRoute.empty()) (id += '.') += aRoute;
  return id;
}

}  // namespace

TSession::TSession(const TSessionKey& aKey, const std::string& aRoute, const TClientKey& aClient,
                   TCommandBudget& aCommandBudget)
    : FKey(aKey), FRoute(aRoute), FId(SessionId(aKey, aRoute)), FClient(aClient), FCommandBudget(aCommandBudget) {}

TSession::~TSession() {
  if (!FCommands.empty()) FCommandBudget.GiveBack(FClient, FCommands.size());
}

TSession::TInstanceSlot& TSession::SlotOf(const TServerClassDescriptor& aClass) {
  std::lock_guard lock(FLock);
  if (FFirstSlot.Class == nullptr) FFirstSlot.Class = &aClass;
  if (FFirstSlot.Class == &aClass) return FFirstSlot;
  auto& slot = FMoreSlots[&aClass];
  if (!slot) {
    slot = std::make_unique<TInstanceSlot>();
    slot->Class = &aClass;
  }
  return *slot;
}

TMethodValue TSession::Call(const TServerClassDescriptor& aClass, const TMethodDescriptor& aMethod,
                            std::span<TMethodValue> aArguments) {
  TInstanceSlot& slot = SlotOf(aClass);
  std::lock_guard lock(slot.Lock);
  if (!slot.Instance) {
    slot.Instance = aClass.CreateInstance ? aClass.CreateInstance() : nullptr;
    if (!slot.Instance) {
      throw EAppServerError("Cannot create an instance of server class " + aClass.ClassName +
                            ": its package supplied none");
    }
  }
  return aMethod.Invoke(slot.Instance.get(), aArguments);
}

std::uint64_t TSession::AddCommand(const TPreparedCommand& aCommand) {
  std::lock_guard lock(FLock);
  if (FCommands.size() >= MaxCommands) {
    throw EMalformedRequest("This session already holds " + std::to_string(MaxCommands) +
                            " prepared commands; close some before preparing more");
  }
  FCommandBudget.Take(FClient);
  const std::uint64_t handle = FNextHandle++;
  try {
    FCommands.emplace(handle, aCommand);
  } catch (...) {
    FCommandBudget.GiveBack(FClient, 1);
    throw;
  }
  return handle;
}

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
  if (!v6) return {};
  TClientKey key = v6->to_bytes();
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
  found->second -= std::min(found->second, aCount);
  if (found->second == 0) FByClient.erase(found);
}

namespace {

std::atomic<TSessionManager*> GCurrentSessionManager{nullptr};

// 128 bits from the system's generator. They are read in blocks, so
// creating a session costs a system call only now and then.
TSessionKey RandomSessionKey() {
  struct TRandomBlock {
    std::array<std::byte, 4096> Bytes;
    std::size_t Used = 4096;
  };
  thread_local TRandomBlock block;
  TSessionKey key;
  if (block.Used + key.size() > block.Bytes.size()) {
    FillRandomBytes(block.Bytes);
    block.Used = 0;
  }
  std::byte* const bytes = block.Bytes.data() + block.Used;
  std::memcpy(key.data(), bytes, key.size());
  // Spent bytes are wiped, so an id never stays behind in the block.
  std::fill_n(bytes, key.size(), std::byte{0});
  block.Used += key.size();
  return key;
}

int HexDigitValue(char aDigit) {
  if (aDigit >= '0' && aDigit <= '9') return aDigit - '0';
  if (aDigit >= 'a' && aDigit <= 'f') return aDigit - 'a' + 10;
  return -1;
}

// The key of aId when it is an id as SessionId spells them for aRoute.
std::optional<TSessionKey> KeyOf(std::string_view aId, std::string_view aRoute) {
  TSessionKey key;
  const std::size_t digits = key.size() * 2;
  if (aId.size() != digits + (aRoute.empty() ? 0 : 1 + aRoute.size())) return std::nullopt;
  if (!aRoute.empty() && (aId[digits] != '.' || aId.substr(digits + 1) != aRoute)) return std::nullopt;
  for (std::size_t index = 0; index < key.size(); ++index) {
    const int high = HexDigitValue(aId[2 * index]);
    const int low = HexDigitValue(aId[2 * index + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[index] = static_cast<unsigned char>(high << 4 | low);
  }
  return key;
}

}  // namespace

TSessionManager::TSessionManager() = default;

TSessionManager& TSessionManager::Instance() {
  static TNeverDestroyed<TSessionManager> manager;
  static const bool published = (GCurrentSessionManager.store(&manager.Value, std::memory_order_release), true);
  (void)published;
  return manager.Value;
}

TSessionManager* TSessionManager::Current() { return GCurrentSessionManager.load(std::memory_order_acquire); }

std::size_t TSessionManager::TSessionKeyHash::operator()(const TSessionKey& aKey) const noexcept {
  std::size_t hash = 0;
  std::memcpy(&hash, aKey.data() + aKey.size() - sizeof hash, sizeof hash);
  return hash;
}

TSessionManager::TShard& TSessionManager::ShardOf(const TSessionKey& aKey) {
  // The first byte, which the hash of the table leaves alone.
  return FShards[aKey[0] % ShardCount];
}

void TSessionManager::SetRoute(std::string_view aRoute) {
  std::lock_guard lock(FRoutesLock);
  auto known = std::find(FRoutes.begin(), FRoutes.end(), aRoute);
  if (known == FRoutes.end()) known = FRoutes.emplace_after(FRoutes.before_begin(), aRoute);
  FRoute.store(&*known, std::memory_order_release);
}

TSessionManager::TShardLimits TSessionManager::ShardLimits() const {
  const std::size_t sessions = std::max<std::size_t>(1, FMaxSessions.load(std::memory_order_relaxed) / ShardCount);
  // At least one place stays for probation, so that a new session can be kept.
  const std::size_t probation = std::max<std::size_t>(1, sessions / 5);
  const std::size_t perClient =
      std::max<std::size_t>(1, FMaxSessionsPerClient.load(std::memory_order_relaxed) / ShardCount);
  return {sessions, sessions - std::min(sessions, probation), perClient};
}

TSessionManager::TEnded::~TEnded() {
  // One at a time: a chain released at once would recurse through it.
  while (FFirst) FFirst = std::move(FFirst->FNextEnded);
}

void TSessionManager::TEnded::Add(std::shared_ptr<TSession> aSession) noexcept {
  aSession->FNextEnded = std::move(FFirst);
  FFirst = std::move(aSession);
}

TSessionManager::TSegmentList& TSessionManager::SegmentOf(TShard& aShard, bool aProtected) {
  return aProtected ? aShard.Protected : aShard.Probation;
}

TClientSessions::TList& TSessionManager::SegmentOf(TClientSessions& aClient, bool aProtected) {
  return aProtected ? aClient.Protected : aClient.Probation;
}

void TSessionManager::GrowForOneMore(TShard& aShard, TBuckets& aReleased) {
  // At most one session per two buckets: most buckets a new id falls in
  // are empty, so that looking it up touches no other session's memory.
  if (2 * (aShard.ById.size() + 1) <= aShard.Buckets.size()) return;
  TBuckets buckets(aShard.Buckets.size() * 2);
  aShard.ById.rehash(TTable::bucket_traits(buckets.data(), buckets.size()));
  aReleased = std::exchange(aShard.Buckets, std::move(buckets));
}

void TSessionManager::Link(TShard& aShard, TSession& aSession, TClientSessions& aClient,
                           const TTable::insert_commit_data& aPlace) {
  aSession.FClientSessions = &aClient;
  aSession.FProtected = false;
  aShard.ById.insert_commit(aSession, aPlace);
  aShard.Probation.push_back(aSession);
  aClient.Probation.push_back(aSession);
}

void TSessionManager::MoveToBack(TShard& aShard, TSession& aSession, bool aProtected) {
  TSegmentList& from = SegmentOf(aShard, aSession.FProtected);
  SegmentOf(aShard, aProtected).splice(SegmentOf(aShard, aProtected).end(), from, from.iterator_to(aSession));
  TClientSessions& client = *aSession.FClientSessions;
  TClientSessions::TList& fromOfClient = SegmentOf(client, aSession.FProtected);
  SegmentOf(client, aProtected).splice(SegmentOf(client, aProtected).end(), fromOfClient,
                                       fromOfClient.iterator_to(aSession));
  aSession.FProtected = aProtected;
}

void TSessionManager::End(TShard& aShard, TSession& aSession, TEnded& aEnded) {
  TSegmentList& segment = SegmentOf(aShard, aSession.FProtected);
  segment.erase(segment.iterator_to(aSession));
  TClientSessions& client = *aSession.FClientSessions;
  TClientSessions::TList& ofClient = SegmentOf(client, aSession.FProtected);
  ofClient.erase(ofClient.iterator_to(aSession));
  if (client.Count() == 0) aShard.ByClient.erase(aSession.GetClient());
  aShard.ById.erase(aShard.ById.iterator_to(aSession));
  aEnded.Add(std::move(aSession.FSelf));
}

void TSessionManager::Use(TShard& aShard, TSession& aSession, const TShardLimits& aLimits, TClock::time_point aNow) {
  aSession.FLastUse = aNow;
  const bool promoted = !aSession.FProtected;
  MoveToBack(aShard, aSession, true);
  if (!promoted) return;
  // A promotion beyond the protected part's size moves one protected session
  // back to probation: the client's own while it holds its share, so that
  // one client cannot push the others' sessions out.
  TClientSessions& client = *aSession.FClientSessions;
  while (aShard.Protected.size() > aLimits.Protected) {
    TSession& oldest = client.Protected.size() > aLimits.PerClient ? client.Protected.front() : aShard.Protected.front();
    MoveToBack(aShard, oldest, false);
  }
}

namespace {

// The least recently used of aProbation, else of aProtected, that is not
// aNew; aNew is last on probation.
template <class TList>
TSession& OldestBut(TList& aProbation, TList& aProtected, const TSession& aNew) {
  return &aProbation.front() != &aNew ? aProbation.front() : aProtected.front();
}

}  // namespace

void TSessionManager::MakeRoom(TShard& aShard, const TSession& aNew, const TShardLimits& aLimits, TEnded& aEnded) {
  // aNew counts, so a client that held its share before it now holds more.
  TClientSessions& client = *aNew.FClientSessions;
  while (aShard.ById.size() > aLimits.Sessions) {
    End(aShard,
        client.Count() > aLimits.PerClient ? OldestBut(client.Probation, client.Protected, aNew)
                                           : OldestBut(aShard.Probation, aShard.Protected, aNew),
        aEnded);
  }
}

void TSessionManager::EndIdle(TShard& aShard, TClock::time_point aNow, TEnded& aEnded) const {
  const std::chrono::milliseconds idleTimeout(FIdleTimeoutMs.load(std::memory_order_relaxed));
  for (TSegmentList* segment : {&aShard.Probation, &aShard.Protected}) {
    while (!segment->empty() && aNow - segment->front().FLastUse >= idleTimeout) End(aShard, segment->front(), aEnded);
  }
}

std::shared_ptr<TSession> TSessionManager::FindOrCreate(std::string_view aId, std::string_view aClientAddress) {
  const auto now = TClock::now();
  const TShardLimits limits = ShardLimits();
  const std::string& route = *FRoute.load(std::memory_order_acquire);
  // Declared before the locks, so that what ends under them is freed after.
  TEnded ended;
  TBuckets releasedBuckets;

  if (const std::optional<TSessionKey> key = KeyOf(aId, route)) {
    TShard& shard = ShardOf(*key);
    std::lock_guard lock(shard.Lock);
    EndIdle(shard, now, ended);
    auto found = shard.ById.find(*key);
    // A session of a route set before is not this id's.
    if (found != shard.ById.end() && &found->FRoute == &route) {
      TSession& session = *found;
      // A session that a demotion took out of the order of last use may have
      // idled out without EndIdle seeing it.
      if (now - session.FLastUse < GetIdleTimeout()) {
        Use(shard, session, limits, now);
        return session.FSelf;
      }
      End(shard, session, ended);
    }
  }

  const TClientKey client = ClientKeyOf(aClientAddress);
  for (;;) {
    const TSessionKey key = RandomSessionKey();
    auto session = std::make_shared<TSession>(key, route, client, FCommandBudget);
    TShard& shard = ShardOf(key);
    std::lock_guard lock(shard.Lock);
    EndIdle(shard, now, ended);
    // What may allocate comes before anything is linked.
    GrowForOneMore(shard, releasedBuckets);
    // 128 random bits practically never repeat; should they, draw again.
    TTable::insert_commit_data place;
    if (!shard.ById.insert_check(key, place).second) continue;
    TClientSessions& ofClient = shard.ByClient[client];
    session->FLastUse = now;
    session->FSelf = session;
    Link(shard, *session, ofClient, place);
    MakeRoom(shard, *session, limits, ended);
    return session;
  }
}

void TSessionManager::TerminateAllSessions() {
  for (TShard& shard : FShards) {
    TEnded ended;
    std::lock_guard lock(shard.Lock);
    for (TSegmentList* segment : {&shard.Probation, &shard.Protected}) {
      for (TSession& session : *segment) ended.Add(std::move(session.FSelf));
    }
    shard.Probation.clear();
    shard.Protected.clear();
    shard.ByClient.clear();
    shard.ById.clear();
  }
}

void TSessionManager::SetIdleTimeout(std::chrono::milliseconds aTimeout) {
  FIdleTimeoutMs.store(aTimeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds TSessionManager::GetIdleTimeout() const {
  return std::chrono::milliseconds(FIdleTimeoutMs.load(std::memory_order_relaxed));
}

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
