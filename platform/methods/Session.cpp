/*
 * Runs server method calls on instances made on demand and keeps prepared commands under handles,
 * each counted against a budget held by reference. A call finds its class's slot, under the
 * session's lock if need be, and releases that lock before taking the slot's own. A slow method
 * therefore holds up neither command handling nor calls on other classes.
 */
#include "platform/methods/Session.h"

#include <string>

#include "framework/Errors.h"
#include "platform/web/Web.Errors.h"

TSession::TSession(const TSessionKey& aKey, const std::string& aRoute, const TClientKey& aClient,
                   TCommandBudget& aCommandBudget)
    : FKey(aKey), FRoute(aRoute), FId(SessionId(aKey, aRoute)), FClient(aClient), FCommandBudget(aCommandBudget) {}

// Returns in one step what RemoveCommand has not: after 5 adds and 2 removals, 3.
TSession::~TSession() {
  if (!FCommands.empty()) FCommandBudget.GiveBack(FClient, FCommands.size());
}

TSession::TInstanceSlot& TSession::SlotOf(const TServerClassDescriptor& aClass) {
  // The first slot keeps its class for good, so a call on it takes no lock.
  if (FFirstSlot.Class.load(std::memory_order_acquire) == &aClass) return FFirstSlot;
  std::lock_guard lock(FLock);
  if (FFirstSlot.Class.load(std::memory_order_relaxed) == nullptr) {
    FFirstSlot.Class.store(&aClass, std::memory_order_release);
  }
  if (FFirstSlot.Class.load(std::memory_order_relaxed) == &aClass) return FFirstSlot;
  // A new class gets a null entry, filled below. The slot lives on the heap, so the returned
  // reference survives a rehash after the lock is released.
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
  // A failed creation leaves the slot empty, so the next call tries again.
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
  // Taken before the insertion: if this throws, no handle is used and nothing needs undoing.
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
  // A copy, since another thread may remove the entry once the lock is released.
  return found->second;
}

void TSession::RemoveCommand(std::uint64_t aHandle) {
  std::lock_guard lock(FLock);
  // An unknown or already removed handle throws here, so no command is given back twice.
  if (FCommands.erase(aHandle) == 0) {
    throw ENotFound("This session has no command with handle " + std::to_string(aHandle));
  }
  FCommandBudget.GiveBack(FClient, 1);
}
