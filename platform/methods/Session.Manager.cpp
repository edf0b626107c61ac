#include "platform/methods/Session.Manager.h"

#include <algorithm>
#include <array>
#include <vector>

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

TSession::TSession(std::string aId) : FId(std::move(aId)) {}

TSession::~TSession() = default;

boost::json::value TSession::Call(const TServerClassDescriptor& aClass, const TMethodDescriptor& aMethod,
                                  std::span<const boost::json::value> aArguments) {
  std::shared_ptr<TInstanceSlot> slot;
  {
    std::lock_guard lock(FLock);
    auto& entry = FInstances[&aClass];
    if (!entry) entry = std::make_shared<TInstanceSlot>();
    slot = entry;
  }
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
  const std::uint64_t handle = FNextHandle++;
  FCommands.emplace(handle, aCommand);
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
}

namespace {

std::atomic<TSessionManager*> GCurrentSessionManager{nullptr};

// 128 bits as hex. Random bytes are read from the system in blocks, so
// creating a session costs a system call only now and then.
std::string RandomSessionId() {
  struct TRandomBlock {
    std::array<std::byte, 4096> Bytes;
    std::size_t Used = 4096;
  };
  thread_local TRandomBlock block;
  constexpr std::size_t IdBytes = 16;
  if (block.Used + IdBytes > block.Bytes.size()) {
    FillRandomBytes(block.Bytes);
    block.Used = 0;
  }
  static constexpr char Digits[] = "0123456789abcdef";
  std::string id(IdBytes * 2, '0');
  for (std::size_t index = 0; index < IdBytes; ++index) {
    const auto byte = std::to_integer<unsigned>(block.Bytes[block.Used + index]);
    id[2 * index] = Digits[byte >> 4];
    id[2 * index + 1] = Digits[byte & 0xF];
  }
  // Spent bytes are wiped, so an id never stays behind in the block.
  std::fill_n(block.Bytes.begin() + static_cast<std::ptrdiff_t>(block.Used), IdBytes, std::byte{0});
  block.Used += IdBytes;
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

TSessionManager* TSessionManager::Current() { return GCurrentSessionManager.load(std::memory_order_acquire); }

TSessionManager::TShard& TSessionManager::ShardOf(std::string_view aId) {
  return FShards[std::hash<std::string_view>{}(aId) % ShardCount];
}

std::shared_ptr<TSession> TSessionManager::FindOrCreate(std::string_view aId) {
  const auto now = TSession::TClock::now();
  const std::chrono::milliseconds idleTimeout(FIdleTimeoutMs.load(std::memory_order_relaxed));
  // Sessions that end here are released after the shard lock: releasing one
  // destroys its server class instances.
  std::vector<std::shared_ptr<TSession>> ended;
  const auto endIdle = [&](TShard& aShard) {
    while (!aShard.ByLastUse.empty() && now - aShard.ByLastUse.front()->FLastUse >= idleTimeout) {
      aShard.ById.erase(aShard.ByLastUse.front()->GetId());
      ended.push_back(std::move(aShard.ByLastUse.front()));
      aShard.ByLastUse.pop_front();
    }
  };

  if (!aId.empty()) {
    TShard& shard = ShardOf(aId);
    std::lock_guard lock(shard.Lock);
    endIdle(shard);
    auto found = shard.ById.find(aId);
    if (found != shard.ById.end()) {
      shard.ByLastUse.splice(shard.ByLastUse.end(), shard.ByLastUse, found->second);
      (*found->second)->FLastUse = now;
      return *found->second;
    }
  }

  for (;;) {
    auto session = std::make_shared<TSession>(RandomSessionId());
    session->FLastUse = now;
    TShard& shard = ShardOf(session->GetId());
    std::lock_guard lock(shard.Lock);
    endIdle(shard);
    // 128 random bits practically never repeat; should they, draw again.
    auto [entry, inserted] = shard.ById.try_emplace(session->GetId());
    if (!inserted) continue;
    const std::size_t limit = std::max<std::size_t>(1, FMaxSessionsPerShard.load(std::memory_order_relaxed));
    while (shard.ByLastUse.size() >= limit) {
      shard.ById.erase(shard.ByLastUse.front()->GetId());
      ended.push_back(std::move(shard.ByLastUse.front()));
      shard.ByLastUse.pop_front();
    }
    shard.ByLastUse.push_back(session);
    entry->second = std::prev(shard.ByLastUse.end());
    return session;
  }
}

void TSessionManager::TerminateAllSessions() {
  for (TShard& shard : FShards) {
    std::list<std::shared_ptr<TSession>> ended;
    {
      std::lock_guard lock(shard.Lock);
      shard.ById.clear();
      ended.swap(shard.ByLastUse);
    }
  }
}

void TSessionManager::SetIdleTimeout(std::chrono::milliseconds aTimeout) {
  FIdleTimeoutMs.store(aTimeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds TSessionManager::GetIdleTimeout() const {
  return std::chrono::milliseconds(FIdleTimeoutMs.load(std::memory_order_relaxed));
}

void TSessionManager::SetMaxSessions(std::size_t aMaxSessions) {
  FMaxSessionsPerShard.store(std::max<std::size_t>(1, aMaxSessions / ShardCount), std::memory_order_relaxed);
}

std::size_t TSessionManager::GetSessionCount() const {
  std::size_t count = 0;
  for (const TShard& shard : FShards) {
    std::lock_guard lock(shard.Lock);
    count += shard.ByLastUse.size();
  }
  return count;
}
