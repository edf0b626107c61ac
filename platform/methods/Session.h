// A client session: for one client, one instance per server class and the
// commands the client prepared through the tunnel. A session is shared by
// the request threads that serve its calls; the session table
// (Session.Table.h) keeps it and gives it out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/intrusive/list_hook.hpp>
#include <boost/intrusive/unordered_set_hook.hpp>

#include "framework/Server.Class.Descriptor.h"
#include "platform/http/Client.Key.h"
#include "platform/methods/Prepared.Command.Budget.h"
#include "platform/methods/Session.Id.h"

// A server method prepared through the tunnel, addressed by its handle.
struct TPreparedCommand {
  const TServerClassDescriptor* ServerClass = nullptr;
  const TMethodDescriptor* Method = nullptr;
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
  friend class TSessionTable;
  friend struct TClientSessions;
  // One instance of a server class. Its lock serialises the calls on it.
  struct TInstanceSlot {
    // Set once, under the session's lock; the first slot's is read without it.
    std::atomic<const TServerClassDescriptor*> Class{nullptr};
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

  // The session's place in the table, kept in the session itself so that a
  // new session costs one allocation besides its id. The table reads and
  // writes it under the lock of the session's shard only.
  TTableHook FInTable;
  const TSessionKey FKey;
  TListHook FInSegment;  // in its shard's list of its segment
  TListHook FInClient;   // in its client's list of that segment
  TClientSessions* FClientSessions = nullptr;
  // The last use, which a request thread that finds the session without a
  // lock also sets; and the use that placed it in its lists, under the lock.
  std::atomic<std::chrono::steady_clock::time_point> FLastUse{};
  std::chrono::steady_clock::time_point FListedUse;
  // Written under the shard's lock, read without it by such a thread.
  std::atomic<bool> FProtected{false};
  std::atomic<bool> FEnded{false};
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
