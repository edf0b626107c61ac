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
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/unordered_set.hpp>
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

// The 128 random bits of a session id, as its 32 hex digits spell them.
using TSessionKey = std::array<unsigned char, 16>;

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

struct TClientSessions;

class TSession {
 public:
  // aRoute, "" or the route to end the id with, outlives the session.
  TSession(const TSessionKey& aKey, const std::string& aRoute, const TClientKey& aClient,
           TCommandBudget& aCommandBudget);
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
  TMethodValue Call(const TServerClassDescriptor& aClass, const TMethodDescriptor& aMethod,
                    std::span<TMethodValue> aArguments);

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
  friend class TSessionManager;
  friend struct TClientSessions;
  // One instance of a server class. Its lock serialises the calls on it.
  struct TInstanceSlot {
    const TServerClassDescriptor* Class = nullptr;
    std::mutex Lock;
    TServerInstance Instance;
  };
  using TListHook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
  // The hook keeps the hash, so that ending a session finds its bucket
  // without walking other sessions' memory.
  using TTableHook = boost::intrusive::unordered_set_member_hook<
      boost::intrusive::link_mode<boost::intrusive::normal_link>, boost::intrusive::store_hash<true>>;

  // The slot of aClass, made on first use. Slots last as long as the session.
  TInstanceSlot& SlotOf(const TServerClassDescriptor& aClass);

  // The session's place in the manager's table, kept in the session itself
  // so that a new session costs one allocation besides its id. The manager
  // reads and writes it under the lock of the session's shard only.
  TTableHook FInTable;
  const TSessionKey FKey;
  TListHook FInSegment;  // in its shard's list of its segment
  TListHook FInClient;   // in its client's list of that segment
  TClientSessions* FClientSessions = nullptr;
  std::chrono::steady_clock::time_point FLastUse;
  bool FProtected = false;
  // The table's own reference, while the session is in it.
  std::shared_ptr<TSession> FSelf;
  // The next session ended under the same lock, to be released after it.
  std::shared_ptr<TSession> FNextEnded;

  const std::string& FRoute;
  const std::string FId;
  const TClientKey FClient;
  TCommandBudget& FCommandBudget;
  mutable std::mutex FLock;  // guards the slots and the commands, never held during a call
  // The first class called has its slot here; sessions rarely call more.
  TInstanceSlot FFirstSlot;
  std::unordered_map<const TServerClassDescriptor*, std::unique_ptr<TInstanceSlot>> FMoreSlots;
  std::unordered_map<std::uint64_t, TPreparedCommand> FCommands;
  std::uint64_t FNextHandle = 1;
};

// One client's sessions in one shard of the manager's table, by segment,
// least recently used first.
struct TClientSessions {
  using TList = boost::intrusive::list<
      TSession, boost::intrusive::member_hook<TSession, TSession::TListHook, &TSession::FInClient>>;
  TList Probation;
  TList Protected;
  std::size_t Count() const { return Probation.size() + Protected.size(); }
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
  // The route that ends every id given out from now on, after a ".", so
  // that a load balancer can send a session's requests to the host that
  // holds it; "" (the default) for none. An id of another route, or without
  // one while one is set, or with one while none is, is unknown. aRoute is
  // letters, digits, "-" and "_", as the settings check it.
  void SetRoute(std::string_view aRoute);
  std::string GetRoute() const { return *FRoute.load(std::memory_order_acquire); }
  // Defaults 1000000 in all and 250000 per client.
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
  using TSegmentList = boost::intrusive::list<
      TSession, boost::intrusive::member_hook<TSession, TSession::TListHook, &TSession::FInSegment>>;

  struct TKeyOfSession {
    using type = TSessionKey;
    const TSessionKey& operator()(const TSession& aSession) const { return aSession.FKey; }
  };
  // The key's bits are random: any eight of them hash it.
  struct TSessionKeyHash {
    std::size_t operator()(const TSessionKey& aKey) const noexcept;
  };
  using TTable = boost::intrusive::unordered_set<
      TSession, boost::intrusive::member_hook<TSession, TSession::TTableHook, &TSession::FInTable>,
      boost::intrusive::key_of_value<TKeyOfSession>, boost::intrusive::hash<TSessionKeyHash>,
      boost::intrusive::power_2_buckets<true>>;
  using TBuckets = std::vector<TTable::bucket_type>;

  // Sessions ended under a shard's lock, chained through the sessions
  // themselves; they are released when this goes, after the lock: releasing
  // one destroys its instances.
  class TEnded {
   public:
    TEnded() = default;
    TEnded(const TEnded&) = delete;
    TEnded& operator=(const TEnded&) = delete;
    ~TEnded();
    void Add(std::shared_ptr<TSession> aSession) noexcept;

   private:
    std::shared_ptr<TSession> FFirst;
  };

  // Sessions are spread over shards by id, so request threads rarely wait
  // for each other; each shard keeps its share of every limit. Ids are
  // random, so a client's sessions spread evenly too.
  struct alignas(64) TShard {
    mutable std::mutex Lock;
    TBuckets Buckets = TBuckets(1);
    TTable ById{TTable::bucket_traits(Buckets.data(), Buckets.size())};
    // Least recently used first.
    TSegmentList Probation;
    TSegmentList Protected;
    std::unordered_map<TClientKey, TClientSessions, TClientKeyHash> ByClient;
  };
  // The limits as each shard applies them.
  struct TShardLimits {
    std::size_t Sessions;
    std::size_t Protected;
    std::size_t PerClient;
  };
  static constexpr std::size_t ShardCount = 16;

  TShard& ShardOf(const TSessionKey& aKey);
  TShardLimits ShardLimits() const;

  // All of these run under the shard's lock.
  static TSegmentList& SegmentOf(TShard& aShard, bool aProtected);
  static TClientSessions::TList& SegmentOf(TClientSessions& aClient, bool aProtected);
  // Doubles the buckets when one more session would fill more than half of
  // them; the old ones go to aReleased, to be freed after the lock.
  static void GrowForOneMore(TShard& aShard, TBuckets& aReleased);
  // Puts a new session into the table at aPlace, which insert_check found
  // for its key, and last on probation in the shard and for its client.
  static void Link(TShard& aShard, TSession& aSession, TClientSessions& aClient,
                   const TTable::insert_commit_data& aPlace);
  // Puts a session last in the segment aProtected names, in both lists.
  static void MoveToBack(TShard& aShard, TSession& aSession, bool aProtected);
  static void End(TShard& aShard, TSession& aSession, TEnded& aEnded);
  // Marks a session used: last in the protected part, which it enters now
  // if it was on probation.
  static void Use(TShard& aShard, TSession& aSession, const TShardLimits& aLimits, TClock::time_point aNow);
  // Ends sessions, never aNew, until the shard holds no more than it may.
  static void MakeRoom(TShard& aShard, const TSession& aNew, const TShardLimits& aLimits, TEnded& aEnded);
  void EndIdle(TShard& aShard, TClock::time_point aNow, TEnded& aEnded) const;

  TShard FShards[ShardCount];
  TCommandBudget FCommandBudget;
  std::atomic<std::int64_t> FIdleTimeoutMs{20 * 60 * 1000};
  std::atomic<std::size_t> FMaxSessions{100000};
  std::atomic<std::size_t> FMaxSessionsPerClient{1000};
  // Every route ever set, kept for good, so that a call reads the current
  // one through FRoute without a lock, and a session refers to its own.
  std::mutex FRoutesLock;
  std::forward_list<std::string> FRoutes{std::string()};
  std::atomic<const std::string*> FRoute{&FRoutes.front()};
};
