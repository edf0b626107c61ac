// A private D-Bus and a small systemd stand-in on it, so that tests speak
// the real protocol with sd-bus. The stand-in answers GetUnit, Reload,
// EnableUnitFiles and DisableUnitFiles on the manager, and ActiveState,
// SubState and StatusText on each unit object; it records every call.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Child.Process.h"

struct sd_bus;

// A dbus-daemon of the test's own, on a socket in a scratch directory.
class TPrivateBus {
 public:
  TPrivateBus();
  ~TPrivateBus();
  // "unix:path=..."
  const std::string& GetAddress() const { return FAddress; }

 private:
  TScratchDirectory FDirectory;
  std::string FAddress;
  std::unique_ptr<TChildProcess> FDaemon;
};

class TFakeSystemd {
 public:
  // Special unit states that make the stand-in fail instead of answering.
  static constexpr const char* AccessDenied = "!access-denied";  // GetUnit refused
  static constexpr const char* NoProperty = "!no-property";     // ActiveState refused

  // Owns "org.freedesktop.systemd1" on the bus and serves it on a thread.
  explicit TFakeSystemd(const std::string& aBusAddress);
  ~TFakeSystemd();
  TFakeSystemd(const TFakeSystemd&) = delete;
  TFakeSystemd& operator=(const TFakeSystemd&) = delete;

  // A loaded unit and its ActiveState, SubState and StatusText; units not
  // set are not loaded.
  void SetUnit(const std::string& aUnitName, const std::string& aActiveState, const std::string& aSubState = {},
               const std::string& aStatusText = {});
  // Makes EnableUnitFiles and DisableUnitFiles answer AccessDenied.
  void RefuseUnitFileChanges();
  // "GetUnit X.service", "Reload", "EnableUnitFiles X.service", ...
  std::vector<std::string> GetCalls() const;

  // What the stand-in serves and records, shared with its bus handlers.
  struct TState;

 private:
  void Serve();

  std::shared_ptr<TState> FState;
  sd_bus* FBus = nullptr;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};
