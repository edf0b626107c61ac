// Client sessions: the process-wide session manager and the session that
// holds, for one client, one instance per server class and the commands the
// client prepared through the tunnel. Sessions are shared by every module
// and request thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "framework/Never.Destroyed.h"
#include "framework/Server.Class.Descriptor.h"

// A server method prepared through the tunnel, addressed by its handle.
struct TPreparedCommand {
  const TServerClassDescriptor* ServerClass = nullptr;
  const TMethodDescriptor* Method = nullptr;
};

class TSession {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TSession(std::string aId);
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // 32 lower-case hex digits: 128 bits from the system's random source.
  const std::string& GetId() const { return FId; }

  // Calls aMethod on this session's instance of aClass, created on first
  // use. Calls on one instance run one at a time, even when two connections
  // of the session call at once; calls on different instances run in parallel.
  boost::json::value Call(const TServerClassDescriptor& aClass, const TMethodDescriptor& aMethod,
                          std::span<const boost::json::value> aArguments);

  // Keeps a prepared command and returns its handle (1, 2, ...). Raises
  // EMalformedRequest when the session already holds MaxCommands.
  std::uint64_t AddCommand(const TPreparedCommand& aCommand);
  // Raises ENotFound when this session has no command of that handle.
  TPreparedCommand FindCommand(std::uint64_t aHandle) const;
  void RemoveCommand(std::uint64_t aHandle);

  static constexpr std::size_t MaxCommands = 1024;

 private:
  friend class TSessionManager;
  struct TInstanceSlot;

  const std::string FId;
  mutable std::mutex FLock;  // guards the two maps, never held during a call
  std::unordered_map<const TServerClassDescriptor*, std::shared_ptr<TInstanceSlot>> FInstances;
  std::unordered_map<std::uint64_t, TPreparedCommand> FCommands;
  std::uint64_t FNextHandle = 1;
  TClock::time_point FLastUse;  // guarded by the manager's shard lock
};

class TSessionManager {
 public:
  // The process-wide manager, created on first use. It is never destroyed:
  // sessions hold instances whose code lives in catalog packages, which may
  // be unloaded before static destruction.
  static TSessionManager& Instance();
  // The manager when it was created, else nullptr.
  static TSessionManager* Current();

  // The live session of id aId, marked as used now; a fresh session when
  // aId is empty, unknown or idled out. Creating a session beyond
  // MaxSessions ends the least recently used one.
  std::shared_ptr<TSession> FindOrCreate(std::string_view aId);
  // Ends every session. Requests still using one finish their call.
  void TerminateAllSessions();

  // Default 20 minutes.
  void SetIdleTimeout(std::chrono::milliseconds aTimeout);
  std::chrono::milliseconds GetIdleTimeout() const;
  // Default 100000.
  void SetMaxSessions(std::size_t aMaxSessions);
  std::size_t GetSessionCount() const;

  TSessionManager(const TSessionManager&) = delete;
  TSessionManager& operator=(const TSessionManager&) = delete;

 private:
  friend union TNeverDestroyed<TSessionManager>;
  TSessionManager();
  ~TSessionManager() = default;

  // Sessions are spread over shards by id, so request threads rarely wait
  // for each other. Each shard keeps its sessions in order of last use.
  struct TShard {
    mutable std::mutex Lock;
    std::list<std::shared_ptr<TSession>> ByLastUse;  // least recently used first
    std::unordered_map<std::string_view, std::list<std::shared_ptr<TSession>>::iterator> ById;
  };
  static constexpr std::size_t ShardCount = 16;

  TShard& ShardOf(std::string_view aId);
  std::string NewSessionId();

  TShard FShards[ShardCount];
  std::atomic<std::int64_t> FIdleTimeoutMs{20 * 60 * 1000};
  std::atomic<std::size_t> FMaxSessionsPerShard{100000 / ShardCount};
};
