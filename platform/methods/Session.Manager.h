// The session manager: the settings of the sessions (limits, idle timeout,
// route), the table that keeps them (Session.Table.h) and the budget of
// their prepared commands (Prepared.Command.Budget.h). The process-wide
// manager is handed to the method servers, and its sessions end when a
// bridge stops. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/Never.Destroyed.h"
#include "platform/methods/Prepared.Command.Budget.h"
#include "platform/methods/Session.h"
#include "platform/methods/Session.Table.h"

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
  // another, as Session.Table.h describes. While the manager drains it
  // creates none: it raises EHostDraining instead.
  std::shared_ptr<TSession> FindOrCreate(std::string_view aId, std::string_view aClientAddress = {});
  // Ends every session. Requests still using one finish their call.
  void TerminateAllSessions() { FTable.Clear(); }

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

  // While draining, the sessions it holds go on serving and no new one is
  // made, so that a load balancer takes new clients to other hosts. Set
  // by the stop that drains; a bridge that stops ends it.
  void SetDraining(bool aDraining) { FDraining.store(aDraining, std::memory_order_relaxed); }
  bool GetDraining() const { return FDraining.load(std::memory_order_relaxed); }

  std::size_t GetSessionCount() const { return FTable.GetCount(); }
  // The sessions that a call used at aSince or later: those in use.
  std::size_t GetSessionCountUsedSince(TSessionTable::TClock::time_point aSince) const {
    return FTable.GetCountUsedSince(aSince);
  }
  std::size_t GetProtectedSessionCount() const { return FTable.GetProtectedCount(); }
  std::size_t GetPreparedCommandCount() const { return FCommandBudget.GetCount(); }

  TSessionManager(const TSessionManager&) = delete;
  TSessionManager& operator=(const TSessionManager&) = delete;

 private:
  friend union TNeverDestroyed<TSessionManager>;
  TSessionManager();
  ~TSessionManager() = default;

  TSessionTable FTable;
  TCommandBudget FCommandBudget;
  std::atomic<std::int64_t> FIdleTimeoutMs{20 * 60 * 1000};
  std::atomic<std::size_t> FMaxSessions{100000};
  std::atomic<std::size_t> FMaxSessionsPerClient{1000};
  std::atomic<bool> FDraining{false};
  // Every route ever set, kept for good, so that a call reads the current
  // one through FRoute without a lock, and a session refers to its own.
  std::mutex FRoutesLock;
  std::forward_list<std::string> FRoutes{std::string()};
  std::atomic<const std::string*> FRoute{&FRoutes.front()};
};
