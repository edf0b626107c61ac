/*
 * Runs a private D-Bus daemon and puts a connection on it that answers under systemd's name. The
 * constructor of the fake registers its methods and properties, claims the name and then starts a
 * thread that serves requests until the destructor stops it. Test code sets units and refusals and
 * reads the recorded calls from its own thread, so both sides meet only in a state guarded by a
 * mutex. The bus has to outlive the fakes connected to it.
 */
#include "tests/platform/service/support/Fake.Systemd.h"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/Http.Test.Client.h"

namespace {

// GetUnit encodes unit names under this prefix and the property reader decodes them again, so both
// must use the same one.
constexpr const char* UnitPrefix = "/org/freedesktop/systemd1/unit";

}  // namespace

TPrivateBus::TPrivateBus() {
  const auto socket = FDirectory.Path() / "bus";
  FAddress = "unix:path=" + socket.string();
  const auto config = FDirectory.Path() / "bus.conf";
  // The temporary stream is closed at the end of this statement, so the daemon started next finds
  // a complete file. The rule that allows owning any name is what lets the fake claim
  // org.freedesktop.systemd1 on this bus.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>" << FAddress << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  // The daemon prints its address once it accepts connections; its socket
  // file exists a little earlier, when a connection is still refused.
  FDaemon = std::make_unique<TChildProcess>(
      "/usr/bin/dbus-daemon", std::vector<std::string>{"--nofork", "--print-address", "--config-file=" + config.string()});
  // Waiting for the printed address keeps the first client from connecting too early. If it does
  // not come, the daemon's error output goes into the exception.
  if (!FDaemon->WaitForOutput(FAddress)) {
    throw std::runtime_error("dbus-daemon did not start: " + FDaemon->StandardError());
  }
}

// Waits for the daemon to end while the members still exist, so the directory with its socket and
// configuration is not removed under a running process.
TPrivateBus::~TPrivateBus() {
  FDaemon->Signal(SIGTERM);
  FDaemon->WaitForExit();
}

// Shared between the serving thread and the test's thread; Lock guards the units, the refusal flag
// and the calls.
struct TFakeSystemd::TState {
  mutable std::mutex Lock;
  struct TUnit {
    std::string ActiveState, SubState, StatusText;
  };
  std::map<std::string, TUnit> Units;
  bool RefuseChanges = false;
  std::vector<std::string> Calls;

  // Takes Lock itself, and a std::mutex cannot be locked twice by one thread. A handler must
  // therefore record its call before it takes the lock for its own work.
  void Record(std::string aCall) {
    std::lock_guard lock(Lock);
    Calls.push_back(std::move(aCall));
  }
};

namespace {

using TUnit = TFakeSystemd::TState::TUnit;

// One property of the unit whose object path is aPath; recorded as
// "<property> <unit>". A unit whose ActiveState is NoProperty refuses them all.
template <std::string TUnit::*TField>
int UnitProperty(sd_bus*, const char* aPath, const char*, const char* aProperty, sd_bus_message* aReply,
                 void* aState, sd_bus_error* aError) {
  auto& state = *static_cast<TFakeSystemd::TState*>(aState);
  char* unit = nullptr;
  const int r = sd_bus_path_decode(aPath, UnitPrefix, &unit);
  // sd_bus_path_decode gives 0 for a path outside the prefix and a negative number for an error.
  // Only a positive result comes with a name, which the caller has to free.
  if (r <= 0) return r < 0 ? r : -ENOENT;
  const std::string name(unit);
  free(unit);
  state.Record(std::string(aProperty) + " " + name);
  TUnit found;
  {
    // The unit is copied under the lock, so the reply is built without holding it and a SetUnit
    // meanwhile cannot change the strings in use.
    std::lock_guard lock(state.Lock);
    found = state.Units[name];
  }
  if (found.ActiveState == TFakeSystemd::NoProperty) {
    return sd_bus_error_set(aError, SD_BUS_ERROR_ACCESS_DENIED, "Property refused");
  }
  // The template argument picks the field, so one function serves all three properties.
  return sd_bus_message_append(aReply, "s", (found.*TField).c_str());
}

int ReadUnitList(sd_bus_message* aMessage, std::string& aUnits) {
  char** units = nullptr;
  const int result = sd_bus_message_read_strv(aMessage, &units);
  if (result < 0) return result;
  for (char** unit = units; *unit != nullptr; ++unit) {
    if (!aUnits.empty()) aUnits += ' ';
    aUnits += *unit;
    free(*unit);
  }
  free(units);
  return 0;
}

}  // namespace

TFakeSystemd::TFakeSystemd(const std::string& aBusAddress) : FState(std::make_shared<TState>()) {
  int result = sd_bus_new(&FBus);
  if (result >= 0) result = sd_bus_set_address(FBus, aBusAddress.c_str());
  // Makes the connection introduce itself to the daemon as a bus client; without that it would
  // have no place on the bus and could not own a name.
  if (result >= 0) result = sd_bus_set_bus_client(FBus, 1);
  if (result >= 0) result = sd_bus_start(FBus);

  // Static because sd-bus keeps a pointer to the table and does not copy it; the table must live
  // as long as the connection.
  static const sd_bus_vtable managerTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetUnit", "s", "o",
                    [](sd_bus_message* aCall, void* aState, sd_bus_error* aError) -> int {
                      auto& state = *static_cast<TFakeSystemd::TState*>(aState);
                      const char* unit = nullptr;
                      // The string read here points into the message and must not be freed, unlike
                      // the path encoded further down.
                      int r = sd_bus_message_read(aCall, "s", &unit);
                      if (r < 0) return r;
                      state.Record(std::string("GetUnit ") + unit);
                      std::string activeState;
                      {
                        std::lock_guard lock(state.Lock);
                        auto found = state.Units.find(unit);
                        if (found == state.Units.end()) {
                          return sd_bus_error_setf(aError, "org.freedesktop.systemd1.NoSuchUnit",
                                                   "Unit %s not loaded.", unit);
                        }
                        activeState = found->second.ActiveState;
                      }
                      // The state doubles as a marker: a unit whose ActiveState is AccessDenied is
                      // found but refused.
                      if (activeState == TFakeSystemd::AccessDenied) {
                        return sd_bus_error_set(aError, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
                      }
                      char* path = nullptr;
                      // Object paths allow only letters, digits and underscores between slashes,
                      // so other characters are escaped as hexadecimal, and so is the underscore
                      // itself: VarnAppServer_Blue.service becomes VarnAppServer_5fBlue_2eservice.
                      r = sd_bus_path_encode(UnitPrefix, unit, &path);
                      if (r < 0) return r;
                      r = sd_bus_reply_method_return(aCall, "o", path);
                      free(path);
                      return r;
                    },
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Reload", "", "",
                    [](sd_bus_message* aCall, void* aState, sd_bus_error*) -> int {
                      static_cast<TFakeSystemd::TState*>(aState)->Record("Reload");
                      return sd_bus_reply_method_return(aCall, "");
                    },
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)",
                    [](sd_bus_message* aCall, void* aState, sd_bus_error* aError) -> int {
                      auto& state = *static_cast<TFakeSystemd::TState*>(aState);
                      std::string units;
                      int r = ReadUnitList(aCall, units);
                      if (r < 0) return r;
                      // Recorded before the refusal is looked at, so a refused request shows up in
                      // GetCalls as well.
                      state.Record("EnableUnitFiles " + units);
                      std::lock_guard lock(state.Lock);
                      if (state.RefuseChanges) return sd_bus_error_set(aError, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
                      // The reply consists of a true flag and an array of changes with zero
                      // entries.
                      return sd_bus_reply_method_return(aCall, "ba(sss)", 1, 0);
                    },
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)",
                    [](sd_bus_message* aCall, void* aState, sd_bus_error* aError) -> int {
                      auto& state = *static_cast<TFakeSystemd::TState*>(aState);
                      std::string units;
                      int r = ReadUnitList(aCall, units);
                      if (r < 0) return r;
                      state.Record("DisableUnitFiles " + units);
                      std::lock_guard lock(state.Lock);
                      if (state.RefuseChanges) return sd_bus_error_set(aError, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
                      return sd_bus_reply_method_return(aCall, "a(sss)", 0);
                    },
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  // The offset of 0 in each property leaves the state pointer as it was registered, which is what
  // UnitProperty casts back.
  static const sd_bus_vtable unitTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ActiveState", "s", UnitProperty<&TUnit::ActiveState>, 0, 0),
      SD_BUS_PROPERTY("SubState", "s", UnitProperty<&TUnit::SubState>, 0, 0),
      SD_BUS_VTABLE_END};
  // StatusText belongs to systemd's Service interface, not to Unit, so it needs a table of its own
  // on the same object paths.
  static const sd_bus_vtable serviceTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("StatusText", "s", UnitProperty<&TUnit::StatusText>, 0, 0),
      SD_BUS_VTABLE_END};

  if (result >= 0) {
    result = sd_bus_add_object_vtable(FBus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                      managerTable, FState.get());
  }
  if (result >= 0) {
    // A fallback table answers for every path below the prefix, so units set later need no
    // registration of their own.
    result = sd_bus_add_fallback_vtable(FBus, nullptr, UnitPrefix, "org.freedesktop.systemd1.Unit", unitTable, nullptr,
                                        FState.get());
  }
  if (result >= 0) {
    result = sd_bus_add_fallback_vtable(FBus, nullptr, UnitPrefix, "org.freedesktop.systemd1.Service", serviceTable,
                                        nullptr, FState.get());
  }
  // The name is claimed after the objects are in place, so a client that finds it also finds them.
  // With flags of 0 the request fails while another connection owns the name, so a bus holds one
  // fake at a time.
  if (result >= 0) result = sd_bus_request_name(FBus, "org.freedesktop.systemd1", 0);
  if (result < 0) {
    // The destructor does not run when a constructor throws, so the connection has to be closed
    // here.
    sd_bus_flush_close_unref(FBus);
    throw std::runtime_error("Cannot serve the systemd stand-in: " + std::string(std::strerror(-result)));
  }
  // Started last, because a bus connection must not be used by two threads at once; from here
  // until the join only Serve touches it.
  FThread = std::thread([this] { Serve(); });
}

// The thread has to be joined before the connection is released, as it may still be processing or
// waiting on it.
TFakeSystemd::~TFakeSystemd() {
  FStop = true;
  FThread.join();
  sd_bus_flush_close_unref(FBus);
}

void TFakeSystemd::Serve() {
  while (!FStop) {
    const int result = sd_bus_process(FBus, nullptr);
    if (result < 0) return;
    // Waits only when nothing was pending, and for at most 20,000 microseconds. An idle thread
    // thus notices FStop within about 20 milliseconds.
    if (result == 0) sd_bus_wait(FBus, 20'000);
  }
}

void TFakeSystemd::SetUnit(const std::string& aUnitName, const std::string& aActiveState,
                           const std::string& aSubState, const std::string& aStatusText) {
  std::lock_guard lock(FState->Lock);
  // Replaces the whole entry, so nothing of a previous state or status text remains.
  FState->Units[aUnitName] = {aActiveState, aSubState, aStatusText};
}

void TFakeSystemd::RefuseUnitFileChanges() {
  std::lock_guard lock(FState->Lock);
  FState->RefuseChanges = true;
}

// Returns a copy made under the lock, so the caller can go through it while the thread records
// further calls.
std::vector<std::string> TFakeSystemd::GetCalls() const {
  std::lock_guard lock(FState->Lock);
  return FState->Calls;
}
