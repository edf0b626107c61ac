// The service's reload: whatever holds files that an operator may replace
// while the host runs (a log that logrotate moved away, a TLS certificate
// renewed) says how to take them up again, and the service runs that when
// told to (SIGUSR1 under systemd: systemctl reload, and logrotate).
#pragma once

#include <cstdint>
#include <functional>

#include "framework/Export.h"

// What a hook runs for as long as it is registered: OnReload's result.
// Destroying it removes the hook, once a reload that runs it has ended.
class APPSERVER_FRAMEWORK_API TReloadHook {
 public:
  TReloadHook() = default;
  explicit TReloadHook(std::uint64_t aId) : FId(aId) {}
  ~TReloadHook();
  TReloadHook(TReloadHook&& aOther) noexcept : FId(aOther.FId) { aOther.FId = 0; }
  TReloadHook& operator=(TReloadHook&& aOther) noexcept;
  TReloadHook(const TReloadHook&) = delete;
  TReloadHook& operator=(const TReloadHook&) = delete;

 private:
  std::uint64_t FId = 0;  // 0: none
};

// Adds aReload to what Reload runs, until the hook returned is destroyed.
// Any thread; aReload must not raise (it reports its own failure) and must
// neither add nor remove a hook.
[[nodiscard]] APPSERVER_FRAMEWORK_API TReloadHook OnReload(std::function<void()> aReload);
// Runs every hook registered, in the order they were added. Any thread.
APPSERVER_FRAMEWORK_API void Reload();
