// Multi-instance support for service modules: the "name" switch picks an
// instance, which gets its own service name and display name, and the
// installed service is started with the same switch, so that several
// copies of one executable run side by side.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contracts/Command.Line.h"
#include "contracts/Service.Contract.h"

// Instance names are 1 to 64 letters, digits, "_" or "-": a name becomes
// part of the service's name, of the files or entries that register it, and
// of its command line, so nothing else is let through.
// Returns the value of the "name" switch, none without one. Raises
// EAppServerError naming the value when it is not a valid instance name.
std::optional<std::string> InstanceName(const TCommandLine& aCommandLine);

class TMultiServiceInstance {
 public:
  TMultiServiceInstance() = delete;
  // With an instance name X on the command line, names aOwner after
  // aNameFormat and aDisplayNameFormat, with X in place of their "%s";
  // without one, leaves its names alone. Raises as InstanceName does.
  static void New(TServiceModule& aOwner, std::string_view aNameFormat, std::string_view aDisplayNameFormat,
                  const TCommandLine& aCommandLine = ProcessCommandLine());
};

class TInstallParameters {
 public:
  TInstallParameters() = delete;
  // With an instance name X on the command line, makes the installed
  // service start with "/name X". Raises as InstanceName does.
  static void New(TServiceModule& aOwner, const TCommandLine& aCommandLine = ProcessCommandLine());
};
