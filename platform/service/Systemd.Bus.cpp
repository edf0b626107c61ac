/*
 * Talks to systemd's manager object over one sd-bus connection, which the constructor of
 * TSystemdManager opens and its destructor closes. The manager's methods go through CallManager,
 * which builds the message, lets the caller append arguments, sends it and waits for the reply.
 * Failures end in TBusError::Raise or in the constructor's own throw, which separate an
 * unreachable systemd from a refusal. IsServiceRunning sits on top and folds both kinds into
 * false.
 */
#include "platform/service/Systemd.Bus.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "contracts/Service.Contract.h"

namespace {

constexpr const char* Destination = "org.freedesktop.systemd1";
constexpr const char* ManagerPath = "/org/freedesktop/systemd1";
constexpr const char* ManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* UnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* ServiceInterface = "org.freedesktop.systemd1.Service";
// A service that starts must not hang on a bus that does not answer.
constexpr std::uint64_t CallTimeoutMicroseconds = 5'000'000;

struct TMessageRelease {
  void operator()(sd_bus_message* aMessage) const noexcept { sd_bus_message_unref(aMessage); }
};
using TMessage = std::unique_ptr<sd_bus_message, TMessageRelease>;

// For strings that sd-bus allocates with malloc and hands to the caller; delete would be wrong for
// them.
struct TFree {
  void operator()(char* aText) const noexcept { std::free(aText); }
};

// An sd_bus_error, freed when it goes.
class TBusError {
 public:
  TBusError() = default;
  ~TBusError() { sd_bus_error_free(&FError); }
  TBusError(const TBusError&) = delete;
  TBusError& operator=(const TBusError&) = delete;

  // Hands out the address for sd-bus to fill in. Pass it to one call per object, since sd-bus
  // expects an error that is still unset.
  sd_bus_error* Get() { return &FError; }

  // Raises the error that describes a failed call: ESystemdUnreachable when
  // nothing on the bus answers for systemd.
  [[noreturn]] void Raise(const std::string& aWhat, int aResult) const {
    // FError stays unset when the failure arose locally, for example while a message was built or
    // read; then the negative errno in aResult supplies the reason.
    const std::string reason =
        FError.message != nullptr ? std::string(FError.message) : std::string(std::strerror(-aResult));
    const std::string message = aWhat + ": " + reason;
    for (const char* unreachable : {SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                    SD_BUS_ERROR_NO_SERVER, SD_BUS_ERROR_DISCONNECTED, SD_BUS_ERROR_NO_REPLY}) {
      // An unset error has no name and matches nothing here, so local failures raise the plain
      // EAppServerError.
      if (sd_bus_error_has_name(&FError, unreachable)) throw ESystemdUnreachable(message);
    }
    throw EAppServerError(message);
  }

 private:
  sd_bus_error FError = SD_BUS_ERROR_NULL;
};

// Sends a call to the manager whose arguments aAppend adds, and returns the reply.
template <class TAppend>
TMessage CallManager(sd_bus* aBus, const char* aMember, const std::string& aWhat, TAppend aAppend) {
  sd_bus_message* rawCall = nullptr;
  int result = sd_bus_message_new_method_call(aBus, &rawCall, Destination, ManagerPath, ManagerInterface, aMember);
  // Takes ownership before the result is checked, so the throw below cannot leak the message.
  TMessage call(rawCall);
  if (result >= 0) result = aAppend(call.get());
  TBusError error;
  if (result < 0) error.Raise(aWhat, result);
  sd_bus_message* rawReply = nullptr;
  // The timeout 0 means the connection's default, which the constructor sets to 5,000,000
  // microseconds, that is 5 seconds.
  result = sd_bus_call(aBus, call.get(), 0, error.Get(), &rawReply);
  TMessage reply(rawReply);
  if (result < 0) error.Raise(aWhat, result);
  return reply;
}

int AppendUnitList(sd_bus_message* aCall, const std::string& aUnitName) {
  // sd-bus wants a null-terminated char* array and only copies from it, which makes the const_cast
  // harmless. One name becomes a string array of one element.
  char* units[] = {const_cast<char*>(aUnitName.c_str()), nullptr};
  return sd_bus_message_append_strv(aCall, units);
}

}  // namespace

// Sends what is still queued before closing; the call blocks for that.
void TSystemdManager::TBusRelease::operator()(sd_bus* aBus) const noexcept { sd_bus_flush_close_unref(aBus); }

// The steps share one result: after the first negative value the later ones are skipped and the
// throw reports that first reason. FBus owns the handle from the moment it exists, so the throw
// releases it.
TSystemdManager::TSystemdManager(const std::string& aBusAddress) {
  sd_bus* raw = nullptr;
  int result = 0;
  if (aBusAddress.empty()) {
    result = sd_bus_open_system(&raw);
    FBus.reset(raw);
  } else {
    result = sd_bus_new(&raw);
    FBus.reset(raw);
    if (result >= 0) result = sd_bus_set_address(raw, aBusAddress.c_str());
    // Makes the connection greet a message bus and get a name on it, instead of treating the
    // address as a direct peer. It must be set before sd_bus_start.
    if (result >= 0) result = sd_bus_set_bus_client(raw, 1);
    if (result >= 0) result = sd_bus_start(raw);
  }
  if (result >= 0) result = sd_bus_set_method_call_timeout(raw, CallTimeoutMicroseconds);
  if (result < 0) {
    throw ESystemdUnreachable("Cannot connect to " + (aBusAddress.empty() ? "the system bus" : "the bus " + aBusAddress) +
                              ": " + std::strerror(-result));
  }
}

TSystemdManager::~TSystemdManager() = default;

// Asks in two stages: GetUnit turns the name into an object path, then the properties are read
// from that object. A unit that is not loaded already fails in GetUnit, with an EAppServerError.
TUnitState TSystemdManager::GetUnitState(const std::string& aUnitName) {
  const std::string what = "Cannot get the state of unit \"" + aUnitName + "\" from systemd";
  TMessage reply = CallManager(FBus.get(), "GetUnit", what, [&](sd_bus_message* aCall) {
    return sd_bus_message_append(aCall, "s", aUnitName.c_str());
  });
  const char* unitPath = nullptr;  // lives in the reply
  TBusError error;
  const int result = sd_bus_message_read(reply.get(), "o", &unitPath);
  if (result < 0) error.Raise(what, result);
  // Reads one string property with a bus call of its own. It uses unitPath, so reply must stay
  // alive until the last of these calls.
  const auto property = [&](const char* aInterface, const char* aName) {
    TBusError propertyError;
    char* raw = nullptr;
    const int read = sd_bus_get_property_string(FBus.get(), Destination, unitPath, aInterface, aName,
                                                propertyError.Get(), &raw);
    std::unique_ptr<char, TFree> text(raw);
    if (read < 0) propertyError.Raise(what, read);
    return std::string(text.get());
  };
  TUnitState state;
  state.ActiveState = property(UnitInterface, "ActiveState");
  state.SubState = property(UnitInterface, "SubState");
  // StatusText belongs to the service interface, not to the general unit interface of the other
  // two.
  state.StatusText = property(ServiceInterface, "StatusText");
  return state;
}

void TSystemdManager::Reload() {
  // Reload takes no arguments, so the callback adds nothing and reports success.
  CallManager(FBus.get(), "Reload", "systemd cannot reload its unit files", [](sd_bus_message*) { return 0; });
}

void TSystemdManager::EnableUnitFile(const std::string& aUnitName) {
  CallManager(FBus.get(), "EnableUnitFiles", "systemd cannot enable unit \"" + aUnitName + "\"",
              [&](sd_bus_message* aCall) {
                const int result = AppendUnitList(aCall, aUnitName);
                // Not only until reboot (runtime false); leave others' links alone (force false).
                return result < 0 ? result : sd_bus_message_append(aCall, "bb", 0, 0);
              });
}

void TSystemdManager::DisableUnitFile(const std::string& aUnitName) {
  CallManager(FBus.get(), "DisableUnitFiles", "systemd cannot disable unit \"" + aUnitName + "\"",
              [&](sd_bus_message* aCall) {
                const int result = AppendUnitList(aCall, aUnitName);
                // The single flag is "runtime": false removes the lasting links, matching what
                // EnableUnitFile made.
                return result < 0 ? result : sd_bus_message_append(aCall, "b", 0);
              });
}

// For example, "activating" with "start" gives true and with "auto-restart" false; "inactive",
// "failed" and "deactivating" give false.
bool ServiceProcessRuns(const TUnitState& aState) {
  // "activating": the service manager is starting it, as it starts us.
  if (aState.ActiveState == "activating") return !std::string_view(aState.SubState).starts_with("auto-restart");
  return aState.ActiveState == "active" || aState.ActiveState == "reloading";
}

bool IsServiceRunning(const std::string& aServiceName, const std::string& aBusAddress) {
  try {
    TSystemdManager manager(aBusAddress);
    const TUnitState state = manager.GetUnitState(aServiceName + ".service");
    return ServiceProcessRuns(state) && !std::string_view(state.StatusText).starts_with(PausedStatus);
  } catch (const std::exception&) {
    // An unreachable bus and a unit that is not loaded look the same to the caller as a stopped
    // service.
    return false;
  }
}
