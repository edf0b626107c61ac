#include "platform/methods/Session.Table.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

namespace {

// A session this thread found, by its key. Weak: a thread never keeps an
// ended session, or the instances in it, alive.
struct TFoundSession {
  TSessionKey Key{};
  std::weak_ptr<TSession> Session;
};
// By the second byte of the key (the first picks the shard), so that a
// thread serving a few keep-alive clients keeps each one's session.
thread_local std::array<TFoundSession, 8> GFoundByThisThread;

TFoundSession& FoundByThisThread(const TSessionKey& aKey) {
  return GFoundByThisThread[aKey[1] % GFoundByThisThread.size()];
}

}  // namespace

TSessionTable::TShard& TSessionTable::ShardOf(const TSessionKey& aKey) {
  // The first byte, which the hash of the table leaves alone.
  return FShards[aKey[0] % ShardCount];
}

TSessionTable::TShardLimits TSessionTable::ShardLimits(const TLimits& aLimits) {
  const std::size_t sessions = std::max<std::size_t>(1, aLimits.Sessions / ShardCount);
  // At least one place stays for probation, so that a new session can be kept.
  const std::size_t probation = std::max<std::size_t>(1, sessions / 5);
  const std::size_t perClient = std::max<std::size_t>(1, aLimits.SessionsPerClient / ShardCount);
  return {sessions, sessions - std::min(sessions, probation), perClient, aLimits.IdleTimeout};
}

TSessionTable::TEnded::~TEnded() {
  // One at a time: a chain released at once would recurse through it.
  while (FFirst) FFirst = std::move(FFirst->FNextEnded);
}

void TSessionTable::TEnded::Add(std::shared_ptr<TSession> aSession) noexcept {
  aSession->FNextEnded = std::move(FFirst);
  FFirst = std::move(aSession);
}

TSessionTable::TSegmentList& TSessionTable::SegmentOf(TShard& aShard, bool aProtected) {
  return aProtected ? aShard.Protected : aShard.Probation;
}

TClientSessions::TList& TSessionTable::SegmentOf(TClientSessions& aClient, bool aProtected) {
  return aProtected ? aClient.Protected : aClient.Probation;
}

void TSessionTable::GrowForOneMore(TShard& aShard, TBuckets& aReleased) {
  // At most one session per two buckets: most buckets a new id falls in
  // are empty, so that looking it up touches no other session's memory.
  if (2 * (aShard.ById.size() + 1) <= aShard.Buckets.size()) return;
  TBuckets buckets(aShard.Buckets.size() * 2);
  aShard.ById.rehash(TTable::bucket_traits(buckets.data(), buckets.size()));
  aReleased = std::exchange(aShard.Buckets, std::move(buckets));
}

void TSessionTable::Link(TShard& aShard, TSession& aSession, TClientSessions& aClient,
                           const TTable::insert_commit_data& aPlace) {
  aSession.FClientSessions = &aClient;
  aShard.ById.insert_commit(aSession, aPlace);
  aShard.Probation.push_back(aSession);
  aClient.Probation.push_back(aSession);
}

void TSessionTable::MoveToBack(TShard& aShard, TSession& aSession, bool aProtected) {
  const bool wasProtected = aSession.FProtected.load(std::memory_order_relaxed);
  TSegmentList& from = SegmentOf(aShard, wasProtected);
  SegmentOf(aShard, aProtected).splice(SegmentOf(aShard, aProtected).end(), from, from.iterator_to(aSession));
  TClientSessions& client = *aSession.FClientSessions;
  TClientSessions::TList& fromOfClient = SegmentOf(client, wasProtected);
  SegmentOf(client, aProtected).splice(SegmentOf(client, aProtected).end(), fromOfClient,
                                       fromOfClient.iterator_to(aSession));
  aSession.FProtected.store(aProtected, std::memory_order_relaxed);
}

template <class TList>
TSession& TSessionTable::LeastRecentlyUsed(TShard& aShard, TList& aList) {
  // Each session goes back at most once, even if it is found again meanwhile.
  for (std::size_t left = aList.size(); left > 0; --left) {
    TSession& oldest = aList.front();
    const TClock::time_point lastUse = oldest.FLastUse.load(std::memory_order_relaxed);
    if (lastUse == oldest.FListedUse) break;
    oldest.FListedUse = lastUse;
    MoveToBack(aShard, oldest, oldest.FProtected.load(std::memory_order_relaxed));
  }
  return aList.front();
}

void TSessionTable::End(TShard& aShard, TSession& aSession, TEnded& aEnded) {
  aSession.FEnded.store(true, std::memory_order_relaxed);
  TSegmentList& segment = SegmentOf(aShard, aSession.FProtected.load(std::memory_order_relaxed));
  segment.erase(segment.iterator_to(aSession));
  TClientSessions& client = *aSession.FClientSessions;
  TClientSessions::TList& ofClient = SegmentOf(client, aSession.FProtected.load(std::memory_order_relaxed));
  ofClient.erase(ofClient.iterator_to(aSession));
  if (client.Count() == 0) aShard.ByClient.erase(aSession.GetClient());
  aShard.ById.erase(aShard.ById.iterator_to(aSession));
  aEnded.Add(std::move(aSession.FSelf));
}

void TSessionTable::Use(TShard& aShard, TSession& aSession, const TShardLimits& aLimits, TClock::time_point aNow) {
  aSession.FLastUse.store(aNow, std::memory_order_relaxed);
  aSession.FListedUse = aNow;
  const bool promoted = !aSession.FProtected.load(std::memory_order_relaxed);
  MoveToBack(aShard, aSession, true);
  if (!promoted) return;
  // A promotion beyond the protected part's size moves one protected session
  // back to probation: the client's own while it holds its share, so that
  // one client cannot push the others' sessions out.
  TClientSessions& client = *aSession.FClientSessions;
  while (aShard.Protected.size() > aLimits.Protected) {
    TSession& oldest = client.Protected.size() > aLimits.PerClient ? LeastRecentlyUsed(aShard, client.Protected)
                                                                   : LeastRecentlyUsed(aShard, aShard.Protected);
    MoveToBack(aShard, oldest, false);
  }
}

template <class TList>
TSession& TSessionTable::OldestBut(TShard& aShard, TList& aProbation, TList& aProtected, const TSession& aNew) {
  TSession& oldest = LeastRecentlyUsed(aShard, aProbation);
  return &oldest != &aNew ? oldest : LeastRecentlyUsed(aShard, aProtected);
}

void TSessionTable::MakeRoom(TShard& aShard, const TSession& aNew, const TShardLimits& aLimits, TEnded& aEnded) {
  // aNew counts, so a client that held its share before it now holds more.
  TClientSessions& client = *aNew.FClientSessions;
  while (aShard.ById.size() > aLimits.Sessions) {
    End(aShard,
        client.Count() > aLimits.PerClient ? OldestBut(aShard, client.Probation, client.Protected, aNew)
                                           : OldestBut(aShard, aShard.Probation, aShard.Protected, aNew),
        aEnded);
  }
}

void TSessionTable::EndIdle(TShard& aShard, const TShardLimits& aLimits, TClock::time_point aNow, TEnded& aEnded) {
  for (TSegmentList* segment : {&aShard.Probation, &aShard.Protected}) {
    while (!segment->empty()) {
      TSession& oldest = LeastRecentlyUsed(aShard, *segment);
      if (aNow - oldest.FLastUse.load(std::memory_order_relaxed) < aLimits.IdleTimeout) break;
      End(aShard, oldest, aEnded);
    }
  }
}

bool TSessionTable::IsServable(const TSession& aSession, const std::string& aRoute, TClock::duration aIdleTimeout,
                               TClock::time_point aNow) {
  // A session that the table ended, or moved back to probation, goes
  // through the lock, which ends or promotes it.
  return &aSession.FRoute == &aRoute && !aSession.FEnded.load(std::memory_order_relaxed) &&
         aSession.FProtected.load(std::memory_order_relaxed) &&
         aNow - aSession.FLastUse.load(std::memory_order_relaxed) < aIdleTimeout;
}

std::shared_ptr<TSession> TSessionTable::Find(const TSessionKey& aKey, const std::string& aRoute,
                                              const TLimits& aLimits, TClock::time_point aNow) {
  TFoundSession& foundBefore = FoundByThisThread(aKey);
  if (foundBefore.Key == aKey) {
    if (std::shared_ptr<TSession> session = foundBefore.Session.lock();
        session && IsServable(*session, aRoute, aLimits.IdleTimeout, aNow)) {
      session->FLastUse.store(aNow, std::memory_order_relaxed);
      return session;
    }
  }
  const TShardLimits limits = ShardLimits(aLimits);
  // Declared before the lock, so that what ends under it is freed after.
  TEnded ended;
  TShard& shard = ShardOf(aKey);
  std::lock_guard lock(shard.Lock);
  EndIdle(shard, limits, aNow, ended);
  auto found = shard.ById.find(aKey);
  // A session of a route set before is not this id's.
  if (found == shard.ById.end() || &found->FRoute != &aRoute) return nullptr;
  TSession& session = *found;
  // A session that a demotion took out of the order of last use may have
  // idled out without EndIdle seeing it.
  if (aNow - session.FLastUse.load(std::memory_order_relaxed) >= limits.IdleTimeout) {
    End(shard, session, ended);
    return nullptr;
  }
  Use(shard, session, limits, aNow);
  foundBefore = {aKey, session.FSelf};
  return session.FSelf;
}

std::shared_ptr<TSession> TSessionTable::Add(const std::string& aRoute, const TClientKey& aClient,
                                             TCommandBudget& aCommandBudget, const TLimits& aLimits,
                                             TClock::time_point aNow) {
  const TShardLimits limits = ShardLimits(aLimits);
  // Declared before the locks, so that what ends under them is freed after.
  TEnded ended;
  TBuckets releasedBuckets;
  for (;;) {
    const TSessionKey key = RandomSessionKey();
    auto session = std::make_shared<TSession>(key, aRoute, aClient, aCommandBudget);
    TShard& shard = ShardOf(key);
    std::lock_guard lock(shard.Lock);
    EndIdle(shard, limits, aNow, ended);
    // What may allocate comes before anything is linked.
    GrowForOneMore(shard, releasedBuckets);
    // 128 random bits practically never repeat; should they, draw again.
    TTable::insert_commit_data place;
    if (!shard.ById.insert_check(key, place).second) continue;
    TClientSessions& ofClient = shard.ByClient[aClient];
    session->FLastUse.store(aNow, std::memory_order_relaxed);
    session->FListedUse = aNow;
    session->FSelf = session;
    Link(shard, *session, ofClient, place);
    MakeRoom(shard, *session, limits, ended);
    return session;
  }
}

void TSessionTable::Clear() {
  for (TShard& shard : FShards) {
    TEnded ended;
    std::lock_guard lock(shard.Lock);
    for (TSegmentList* segment : {&shard.Probation, &shard.Protected}) {
      for (TSession& session : *segment) {
        session.FEnded.store(true, std::memory_order_relaxed);
        ended.Add(std::move(session.FSelf));
      }
    }
    shard.Probation.clear();
    shard.Protected.clear();
    shard.ByClient.clear();
    shard.ById.clear();
  }
}

std::size_t TSessionTable::GetCount() const {
  return SumOverShards([](const TShard& aShard) { return aShard.ById.size(); });
}

std::size_t TSessionTable::GetProtectedCount() const {
  return SumOverShards([](const TShard& aShard) { return aShard.Protected.size(); });
}

std::size_t TSessionTable::GetCountUsedSince(TClock::time_point aSince) const {
  // A demotion takes a session out of the order of last use: every one is read.
  return SumOverShards([&](const TShard& aShard) {
    std::size_t used = 0;
    for (const TSegmentList* segment : {&aShard.Probation, &aShard.Protected}) {
      used += static_cast<std::size_t>(std::count_if(segment->begin(), segment->end(), [&](const TSession& aSession) {
        return aSession.FLastUse.load(std::memory_order_relaxed) >= aSince;
      }));
    }
    return used;
  });
}
