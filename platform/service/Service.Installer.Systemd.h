// Installing and uninstalling a service as a systemd unit file: the unit's
// text (notify type, restart on failure, a dynamic user that may bind
// port 80 and little else), whether the service it starts can reach its
// files, writing it, and asking systemd to enable it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/Service.Contract.h"

struct TServiceUnit {
  std::string ServiceName;  // the unit name without ".service"
  std::string DisplayName;
  std::filesystem::path Executable;  // absolute
  std::vector<std::string> Parameters;
  // TimeoutStopSec; systemd's default when unset.
  std::optional<std::chrono::seconds> StopTimeout = std::nullopt;
  // LoadCredential= lines: systemd reads each file as root when the service
  // starts and hands the service a copy.
  std::vector<TServiceCredential> Credentials = {};
};

// The directory below /var/log that holds each service's own logs directory
// ("/var/log/appserver/<service name>"), which logrotate's file names.
inline constexpr std::string_view ServiceLogsDirectory = "appserver";

// The text of the unit file for aUnit. Raises EAppServerError when a value
// cannot be written into a unit file as it is (a control character, a
// relative executable or credential path, a credential name that is not
// plain, a credential path that ends in a backslash).
std::string ComposeUnitFile(const TServiceUnit& aUnit);

// What the service that the unit starts reads, for the check below.
enum class TServiceFile { Executable, Package, Configuration };

// Raises EAppServerError, saying why and what to do instead, when the
// service that the unit starts could not use aPath: systemd hides it from
// the service (/home, /root and /run/user with ProtectHome, /tmp and
// /var/tmp with PrivateTmp), the dynamic user may not search a directory
// on the way or read (run) the file, or the service would refuse it by the
// rule of RefuseUnsafeLocation, which under a dynamic user means that root
// owns every part of its path. Called by /install, before anything is
// written.
void RefuseUnreachableByService(const std::filesystem::path& aPath, TServiceFile aFile);

// Of aCredentials, those the unit passes with LoadCredential=: every
// Secret one, and the others that the service could not read where they
// lie (RefuseUnreachableByService's rule). Raises EAppServerError, saying
// what to do, for a secret that is not a regular file, that root does not
// own, or that other users may read or write (the group may read it, as
// Debian's ssl-cert group does). Called by /install.
std::vector<TServiceCredential> CredentialsToLoad(const std::vector<TServiceCredential>& aCredentials);

// $APPSERVER_UNIT_DIR when set, else /etc/systemd/system.
std::filesystem::path DefaultUnitDirectory();

class TServiceInstaller_Systemd {
 public:
  // aBusAddress: the D-Bus of systemd; empty for the system bus.
  TServiceInstaller_Systemd(std::filesystem::path aUnitDirectory, std::string aBusAddress);

  // Writes "<ServiceName>.service" (never over an existing one), then
  // enables it and reloads systemd. Returns what was done, for the user.
  // When systemd is not reachable the file stays and the text says what to
  // run. Raises EAppServerError when the service is already installed, the
  // file cannot be written, or systemd refuses.
  std::string Install(const TServiceUnit& aUnit) const;
  // Disables "<aServiceName>.service", removes that file only and reloads
  // systemd. Raises EAppServerError when it is not installed, or systemd
  // refuses (the file then stays).
  std::string Uninstall(const std::string& aServiceName) const;

 private:
  std::filesystem::path UnitPath(const std::string& aServiceName) const;

  std::filesystem::path FUnitDirectory;
  std::string FBusAddress;
};
