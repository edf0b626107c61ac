// The bounded table of sessions, which no client can empty for others:
// - A new session is on probation; the call that finds it again makes it
//   protected. When the table is full, a new session takes the place of the
//   least recently used probationary one, so a flood of one-call requests
//   displaces only sessions that never served a second call.
// - Protected sessions fill at most four fifths of the table; beyond that a
//   promotion moves the least recently used protected session back to
//   probation, where a new session may take its place.
// - Each client's sessions are counted (Client.Key.h says who a client is).
//   While the table, or its protected part, is full, a client that holds
//   its share replaces its own sessions, not others'.
// - A session unused for the idle timeout ends.
// A request thread remembers the sessions it found last: finding one of them
// again takes no lock while it stays protected, live and fresh, and only sets
// its last use; the table orders such a session by that use when it next
// looks at it under its shard's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/unordered_set.hpp>

#include "platform/http/Client.Key.h"
#include "platform/methods/Prepared.Command.Budget.h"
#include "platform/methods/Session.h"
#include "platform/methods/Session.Id.h"

// One client's sessions in one shard of the table, by segment, least
// recently used first.
struct TClientSessions {
  using TList = boost::intrusive::list<
      TSession, boost::intrusive::member_hook<TSession, TSession::TListHook, &TSession::FInClient>>;
  TList Probation;
  TList Protected;
  std::size_t Count() const { return Probation.size() + Protected.size(); }
};

// Thread-safe.
class TSessionTable {
 public:
  using TClock = std::chrono::steady_clock;
  // What the table holds at most, four fifths of it protected, and how long
  // an unused session lasts.
  struct TLimits {
    std::size_t Sessions;
    std::size_t SessionsPerClient;
    std::chrono::milliseconds IdleTimeout;
  };

  TSessionTable() = default;
  TSessionTable(const TSessionTable&) = delete;
  TSessionTable& operator=(const TSessionTable&) = delete;

  // The live session of aKey given out under aRoute, marked as used at aNow
  // (which protects it, if it was on probation); else nullptr. No lock when
  // this thread found the session before and it is still protected.
  std::shared_ptr<TSession> Find(const TSessionKey& aKey, const std::string& aRoute, const TLimits& aLimits,
                                 TClock::time_point aNow);
  // A fresh session of aClient, with a new random key, that ends its id with
  // aRoute; beyond the limits it takes the place of another.
  std::shared_ptr<TSession> Add(const std::string& aRoute, const TClientKey& aClient, TCommandBudget& aCommandBudget,
                                const TLimits& aLimits, TClock::time_point aNow);
  // Ends every session. Requests still using one finish their call.
  void Clear();

  std::size_t GetCount() const;
  std::size_t GetProtectedCount() const;
  // The sessions last used at aSince or later.
  std::size_t GetCountUsedSince(TClock::time_point aSince) const;

 private:
  using TSegmentList = boost::intrusive::list<
      TSession, boost::intrusive::member_hook<TSession, TSession::TListHook, &TSession::FInSegment>>;

  struct TKeyOfSession {
    using type = TSessionKey;
    const TSessionKey& operator()(const TSession& aSession) const { return aSession.FKey; }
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
    std::chrono::milliseconds IdleTimeout;
  };
  static constexpr std::size_t ShardCount = 16;

  TShard& ShardOf(const TSessionKey& aKey);
  static TShardLimits ShardLimits(const TLimits& aLimits);
  // The sum of aCount over the shards, each read under its lock.
  template <class TCount>
  std::size_t SumOverShards(TCount aCount) const {
    std::size_t sum = 0;
    for (const TShard& shard : FShards) {
      std::lock_guard lock(shard.Lock);
      sum += aCount(shard);
    }
    return sum;
  }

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
  // The least recently used session of aList, not empty: first the sessions
  // at its front that were found without a lock since they were placed go to
  // the back of their segments.
  template <class TList>
  static TSession& LeastRecentlyUsed(TShard& aShard, TList& aList);
  static void End(TShard& aShard, TSession& aSession, TEnded& aEnded);
  // Marks a session used: last in the protected part, which it enters now
  // if it was on probation.
  static void Use(TShard& aShard, TSession& aSession, const TShardLimits& aLimits, TClock::time_point aNow);
  // The least recently used of aProbation, else of aProtected, that is not
  // aNew; aNew is last on probation.
  template <class TList>
  static TSession& OldestBut(TShard& aShard, TList& aProbation, TList& aProtected, const TSession& aNew);
  // Ends sessions, never aNew, until the shard holds no more than it may.
  static void MakeRoom(TShard& aShard, const TSession& aNew, const TShardLimits& aLimits, TEnded& aEnded);
  static void EndIdle(TShard& aShard, const TShardLimits& aLimits, TClock::time_point aNow, TEnded& aEnded);
  // Whether a session this thread found before may serve aRoute at aNow
  // without the lock. Read without it, so a session may end just after:
  // like one ended while its request runs, it finishes that request.
  static bool IsServable(const TSession& aSession, const std::string& aRoute, TClock::duration aIdleTimeout,
                         TClock::time_point aNow);

  TShard FShards[ShardCount];
};
