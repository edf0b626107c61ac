// Client sessions: the process-wide session manager and the session that
// holds, for one client, one instance per server class and the commands the
// client prepared through the tunnel. Sessions are shared by every module
// and request thread.
//
// The table of sessions is bounded, and no client can empty it for others:
// - A new session is on probation; the call that finds it again makes it
//   protected. When the table is full, a new session takes the place of the
//   least recently used probationary one, so a flood of one-call requests
//   displaces only sessions that never served a second call.
// - Protected sessions fill at most four fifths of the table; beyond that a
//   promotion moves the least recently used protected session back to
//   probation, where a new session may take its place.
// - Each client's sessions are counted. A client is the IPv4 address that
//   sent the request, or the /64 prefix of an IPv6 one (one host commonly
//   holds a whole /64). While the table, or its protected part, is full, a
//   client that holds its share replaces its own sessions, not others'.
// - Prepared commands are counted across all sessions, in total and per
//   client, so that their memory stays bounded (docs/protocol.md gives the
//   figures).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/Never.Destroyed.h"
#include "framework/Server.Class.Descriptor.h"

// A server method prepared through the tunnel, addressed by its handle.
struct TPreparedCommand {
  const TServerClassDescriptor* ServerClass = nullptr;
  const TMethodDescriptor* Method = nullptr;
};

// Who a session belongs to, for the per-client shares: an IPv6 address, an
// IPv4 address in its IPv4-mapped form, all zeros for an unknown client.
using TClientKey = std::array<unsigned char, 16>;
struct TClientKeyHash {
  std::size_t operator()(const TClientKey& aKey) const noexcept;
};

// aAddress ("192.0.2.7", "2001:db8::1", "fe80::1%eth0") as a client key; an
// IPv6 address is cut to its /64 prefix, and an empty or unreadable address
// is the unknown client, one client for all such requests.
TClientKey ClientKeyOf(std::string_view aAddress);

// The prepared commands of all sessions, counted in total and per client
// against one limit each. Thread-safe.
class TCommandBudget {
 public:
  // Counts one more command of aClient. Raises EAppServerError of kind
  // Unavailable (503) when that would pass either limit.
  void Take(const TClientKey& aClient);
  // Counts aCount commands of aClient fewer.
  void GiveBack(const TClientKey& aClient, std::size_t aCount) noexcept;

  std::size_t GetCount() const { return FCount.load(std::memory_order_relaxed); }
  void SetLimit(std::size_t aLimit) { FLimit.store(aLimit, std::memory_order_relaxed); }
  std::size_t GetLimit() const { return FLimit.load(std::memory_order_relaxed); }
  void SetClientLimit(std::size_t aLimit) { FClientLimit.store(aLimit, std::memory_order_relaxed); }
  std::size_t GetClientLimit() const { return FClientLimit.load(std::memory_order_relaxed); }

 private:
  // Taken only to prepare and close commands and to end a session that
  // holds some, never on a call.
  std::mutex FLock;
  std::unordered_map<TClientKey, std::size_t, TClientKeyHash> FByClient;
  std::atomic<std::size_t> FCount{0};
  std::atomic<std::size_t> FLimit{1000000};
  std::atomic<std::size_t> FClientLimit{250000};
};

class TSession {
 public:
  TSession(std::string aId, const TClientKey& aClient, TCommandBudget& aCommandBudget);
  // Gives its prepared commands back to the budget.
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // 32 lower-case hex digits, 128 bits from the system's random source,
  // then "." and the manager's route when it has one.
  const std::string& GetId() const { return FId; }
  // The client that the session was created for.
  const TClientKey& GetClient() const { return FClient; }

  // Calls aMethod on this session's instance of aClass, created on first
  // use. Calls on one instance run one at a time, even when two connections
  // of the session call at once; calls on different instances run in parallel.
  boost::json::value Call(const TServerClassDescriptor& aClass, const TMethodDescriptor& aMethod,
                          std::span<const boost::json::value> aArguments);

  // Keeps a prepared command and returns its handle (1, 2, ...). Raises
  // EMalformedRequest when the session already holds MaxCommands, and
  // EAppServerError of kind Unavailable when the server holds as many
  // prepared commands as it allows, in all or for this session's client.
  std::uint64_t AddCommand(const TPreparedCommand& aCommand);
  // Raises ENotFound when this session has no command of that handle.
  TPreparedCommand FindCommand(std::uint64_t aHandle) const;
  void RemoveCommand(std::uint64_t aHandle);

  static constexpr std::size_t MaxCommands = 1024;

 private:
  struct TInstanceSlot;

  const std::string FId;
  const TClientKey FClient;
  TCommandBudget& FCommandBudget;
  mutable std::mutex FLock;  // guards the two maps, never held during a call
  std::unordered_map<const TServerClassDescriptor*, std::shared_ptr<TInstanceSlot>> FInstances;
  std::unordered_map<std::uint64_t, TPreparedCommand> FCommands;
  std::uint64_t FNextHandle = 1;
};

class TSessionManager {
 public:
  // The process-wide manager, created on first use. It is never destroyed:
  // sessions hold instances whose code lives in catalog packages, which may
  // be unloaded before static destruction.
  static TSessionManager& Instance();
  // The manager when it was created, else nullptr.
  static TSessionManager* Current();

  // The live session of id aId, marked as used now (which protects it, if
  // it was on probation); a fresh session for the client at aClientAddress
  // (see ClientKeyOf) when aId is empty, unknown, idled out or not of this
  // manager's route. A fresh session beyond MaxSessions takes the place of
  // another, as the header's banner describes.
  std::shared_ptr<TSession> FindOrCreate(std::string_view aId, std::string_view aClientAddress = {});
  // Ends every session. Requests still using one finish their call.
  void TerminateAllSessions();

  // Default 20 minutes.
  void SetIdleTimeout(std::chrono::milliseconds aTimeout);
  std::chrono::milliseconds GetIdleTimeout() const;
  // Default 100000; four fifths of them may be protected.
  void SetMaxSessions(std::size_t aMaxSessions);
  std::size_t GetMaxSessions() const;
  // Default 1000: the share of the table that a client keeps while the
  // table is full, of the protected part as of the whole.
  void SetMaxSessionsPerClient(std::size_t aMaxSessions);
  std::size_t GetMaxSessionsPerClient() const;
  // Defaults 1000000 in all and 250000 per client.
  // The route that ends every id given out from now on, after a ".", so
  // that a load balancer can send a session's requests to the host that
  // holds it; "" (the default) for none. An id of another route, or without
  // one while one is set, or with one while none is, is unknown. aRoute is
  // letters, digits, "-" and "_", as the settings check it.
  void SetRoute(std::string_view aRoute);
  std::string GetRoute() const { return *FRoute.load(std::memory_order_acquire); }
  void SetMaxPreparedCommands(std::size_t aMaxCommands) { FCommandBudget.SetLimit(aMaxCommands); }
  std::size_t GetMaxPreparedCommands() const { return FCommandBudget.GetLimit(); }
  void SetMaxPreparedCommandsPerClient(std::size_t aMaxCommands) { FCommandBudget.SetClientLimit(aMaxCommands); }
  std::size_t GetMaxPreparedCommandsPerClient() const { return FCommandBudget.GetClientLimit(); }

  std::size_t GetSessionCount() const;
  std::size_t GetProtectedSessionCount() const;
  std::size_t GetPreparedCommandCount() const { return FCommandBudget.GetCount(); }

  TSessionManager(const TSessionManager&) = delete;
  TSessionManager& operator=(const TSessionManager&) = delete;

 private:
  friend union TNeverDestroyed<TSessionManager>;
  TSessionManager();
  ~TSessionManager() = default;

  using TClock = std::chrono::steady_clock;
  struct TEntry;
  // Least recently used first.
  using TEntryList = std::list<TEntry*>;

  // One client's sessions in one shard, by segment.
  struct TClientSessions {
    TEntryList Probation;
    TEntryList Protected;
    std::size_t Count() const { return Probation.size() + Protected.size(); }
  };

  // A live session and its place in its shard's lists and its client's.
  struct TEntry {
    std::shared_ptr<TSession> Session;
    TClientSessions* Client = nullptr;
    TClock::time_point LastUse;
    bool Protected = false;
    TEntryList::iterator InSegment;  // in the shard's list of its segment
    TEntryList::iterator InClient;   // in its client's list of that segment
  };

  // Sessions are spread over shards by id, so request threads rarely wait
  // for each other; each shard keeps its share of every limit. Ids are
  // random, so a client's sessions spread evenly too.
  struct TShard {
    mutable std::mutex Lock;
    std::unordered_map<std::string_view, TEntry> ById;  // keys view the sessions' ids
    TEntryList Probation;
    TEntryList Protected;
    std::unordered_map<TClientKey, TClientSessions, TClientKeyHash> ByClient;
  };
  // The limits as each shard applies them.
  struct TShardLimits {
    std::size_t Sessions;
    std::size_t Protected;
    std::size_t PerClient;
  };
  using TEnded = std::vector<std::shared_ptr<TSession>>;
  static constexpr std::size_t ShardCount = 16;

  TShard& ShardOf(std::string_view aId);
  // Whether aId ends in aRoute as this manager's ids do.
  static bool HasRoute(std::string_view aId, std::string_view aRoute);
  TShardLimits ShardLimits() const;

  // All of these run under the shard's lock. Sessions that end are moved to
  // aEnded, to be released after it: releasing one destroys its instances.
  static TEntryList& SegmentOf(TShard& aShard, bool aProtected);
  static TEntryList& SegmentOf(TClientSessions& aClient, bool aProtected);
  // Puts a new session last on probation, in the shard and for its client.
  static void Link(TShard& aShard, TEntry& aEntry);
  // Puts a session last in the segment aProtected names, in both lists.
  static void MoveToBack(TShard& aShard, TEntry& aEntry, bool aProtected);
  static void End(TShard& aShard, TEntry& aEntry, TEnded& aEnded);
  // Marks a session used: last in the protected part, which it enters now
  // if it was on probation.
  static void Use(TShard& aShard, TEntry& aEntry, const TShardLimits& aLimits, TClock::time_point aNow);
  // Ends sessions until a new one of aClient fits in the shard.
  static void MakeRoom(TShard& aShard, const TClientKey& aClient, const TShardLimits& aLimits, TEnded& aEnded);
  void EndIdle(TShard& aShard, TClock::time_point aNow, TEnded& aEnded) const;

  TShard FShards[ShardCount];
  TCommandBudget FCommandBudget;
  std::atomic<std::int64_t> FIdleTimeoutMs{20 * 60 * 1000};
  std::atomic<std::size_t> FMaxSessions{100000};
  std::atomic<std::size_t> FMaxSessionsPerClient{1000};
  // Every route ever set, kept for good, so that a call reads the current
  // one through FRoute without a lock.
  std::mutex FRoutesLock;
  std::forward_list<std::string> FRoutes{std::string()};
  std::atomic<const std::string*> FRoute{&FRoutes.front()};
};
