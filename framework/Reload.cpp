#include "framework/Reload.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/Never.Destroyed.h"

namespace {

struct THooks {
  // Held while the hooks run, so that a hook is never removed mid-run.
  std::mutex Lock;
  std::uint64_t LastId = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> Hooks;
};

// A log may be written, and so reopened, until the process ends.
THooks& Hooks() {
  static TNeverDestroyed<THooks> hooks;
  return hooks.Value;
}

void Remove(std::uint64_t aId) {
  if (aId == 0) return;
  THooks& hooks = Hooks();
  const std::lock_guard lock(hooks.Lock);
  std::erase_if(hooks.Hooks, [aId](const auto& aHook) { return aHook.first == aId; });
}

}  // namespace

TReloadHook::~TReloadHook() { Remove(FId); }

TReloadHook& TReloadHook::operator=(TReloadHook&& aOther) noexcept {
  if (this != &aOther) {
    Remove(FId);
    FId = std::exchange(aOther.FId, 0);
  }
  return *this;
}

TReloadHook OnReload(std::function<void()> aReload) {
  THooks& hooks = Hooks();
  const std::lock_guard lock(hooks.Lock);
  hooks.Hooks.emplace_back(++hooks.LastId, std::move(aReload));
  return TReloadHook(hooks.LastId);
}

void Reload() {
  THooks& hooks = Hooks();
  const std::lock_guard lock(hooks.Lock);
  for (const auto& hook : hooks.Hooks) hook.second();
}
