#include "platform/service/Service.Installer.Systemd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <system_error>

#include "contracts/Service.Contract.h"
#include "framework/Errors.h"
#include "framework/Platform.h"
#include "framework/Text.Quoted.h"
#include "platform/service/Service.Name.h"
#include "platform/service/Systemd.Bus.h"

namespace {

// Unit names may be 255 characters long, ".service" included.
constexpr std::size_t MaximumServiceNameLength = 255 - std::string_view(".service").size();

// A failed start is retried every 10 seconds (a taken port may free up),
// for about five minutes: then the start limit leaves the unit failed. A
// refused switch, configuration file or package fails the same way at
// every retry, so its exit code ends the retries at once.
constexpr std::string_view StartLimits =
    "StartLimitIntervalSec=600\n"
    "StartLimitBurst=30\n";
// Kept apart from StartLimits because these lines belong in [Service] and those in [Unit]. The
// values depend on each other: 30 starts 10 seconds apart take about 300 seconds, inside the
// 600-second interval. With a delay above 20 seconds, 30 starts would no longer fit the interval
// and the retries would never end.
constexpr std::string_view RestartSettings =
    "Restart=on-failure\n"
    "RestartSec=10\n";

// Each code is followed by a space and the last space becomes the line's end, so codes 3 and 4
// would give "RestartPreventExitStatus=3 4" and a newline. The list must hold at least one code,
// or the "=" would be overwritten.
std::string RestartPreventExitStatus() {
  std::string line = "RestartPreventExitStatus=";
  for (const int code : HostExitCode::Permanent) {
    line += std::to_string(code);
    line += ' ';
  }
  line.back() = '\n';
  return line;
}

// The hardening: the service needs its executable and packages read-only,
// TCP sockets, port 80, and a local socket to tell systemd its state.
constexpr std::string_view ServiceSettings =
    "DynamicUser=yes\n"
    "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateIPC=yes\n"
    "DevicePolicy=closed\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "KeyringMode=private\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallErrorNumber=EPERM\n"
    "SystemCallArchitectures=native\n"
    "UMask=0077\n";

// A line break in a value would end its setting and let the rest be read as a setting of its own.
// The cast keeps the bytes of non-ASCII UTF-8 characters, negative where char is signed, from
// counting as control characters.
void RefuseControlCharacters(std::string_view aValue, std::string_view aWhat) {
  const bool unsafe = std::any_of(aValue.begin(), aValue.end(), [](char aChar) {
    return static_cast<unsigned char>(aChar) < 0x20 || aChar == 0x7f;
  });
  if (unsafe) {
    throw EAppServerError("Cannot write " + std::string(aWhat) + " into a unit file: it contains a control character");
  }
}

// Unit files expand "%" specifiers everywhere and "$" variables in commands.
std::string EscapeSpecifiers(std::string_view aValue, std::string_view aWhat) {
  RefuseControlCharacters(aValue, aWhat);
  std::string escaped;
  // Doubling makes systemd read a literal percent sign: "50% load" is written as "50%% load".
  for (char c : aValue) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  // A trailing backslash would join the next line.
  if (!escaped.empty() && escaped.back() == '\\') escaped += ' ';
  return escaped;
}

// One word of ExecStart; quoted unless it is plainly safe as it is.
std::string CommandWord(std::string_view aWord, bool aAlwaysQuote) {
  RefuseControlCharacters(aWord, "a command parameter");
  // An empty word does not count as plain, so it is written as "" and stays an argument instead of
  // vanishing from the command.
  const bool plain = !aWord.empty() && std::all_of(aWord.begin(), aWord.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_-/:.").find(c) != std::string_view::npos;
  });
  if (plain && !aAlwaysQuote) return std::string(aWord);
  std::string quoted = "\"";
  // Backslash and quote are escaped for the quoting, percent and dollar are doubled against
  // expansion. The word /data/50% $x becomes "/data/50%% $$x".
  for (char c : aWord) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  return quoted + "\"";
}

// LoadCredential=NAME:PATH takes the rest of the line as the path, with
// specifiers expanded; the name is plain.
std::string CredentialLine(const TServiceCredential& aCredential) {
  const std::string path = aCredential.File.string();
  if (!IsPlainName(aCredential.Name, 255) || !aCredential.File.is_absolute() || path.ends_with('\\')) {
    throw EAppServerError("Cannot write the credential " + Quoted(aCredential.Name) + " of " + Quoted(path) +
                          " into a unit file: it takes a plain name and an absolute path that ends in no backslash");
  }
  return "LoadCredential=" + aCredential.Name + ":" + EscapeSpecifiers(path, "a credential path") + "\n";
}

// systemctl reload: SIGUSR1, the service's reload, through the shell that
// every Debian system has, since kill(1) may not be installed.
constexpr std::string_view ReloadCommand = "ExecReload=/bin/sh -c \"kill -USR1 $MAINPID\"\n";

std::string UnitName(const std::string& aServiceName) { return aServiceName + ".service"; }

// The [Install] links systemctl would have made, which an offline removal
// must take away too.
std::filesystem::path WantsLink(const std::filesystem::path& aUnitDirectory, const std::string& aServiceName) {
  // The directory name follows from WantedBy=multi-user.target in ComposeUnitFile; a change of the
  // target there has to be made here too, or an offline removal leaves the link behind.
  return aUnitDirectory / "multi-user.target.wants" / UnitName(aServiceName);
}

void WriteNewFile(const std::filesystem::path& aPath, const std::string& aText, const std::string& aServiceName) {
  // O_EXCL makes the test for an existing file and the creation one step, so an installed unit is
  // never overwritten. A symbolic link at this path, even a dangling one, also fails with EEXIST.
  const int descriptor = open(aPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    if (errno == EEXIST) {
      throw EAppServerError("Service \"" + aServiceName + "\" is already installed: \"" + aPath.string() +
                            "\" exists. Uninstall it first.");
    }
    throw EAppServerError("Cannot write the unit file \"" + aPath.string() + "\": " + std::strerror(errno));
  }
  std::size_t written = 0;
  // The mode given to open is cut down by the umask: under 077 the file would end up as 0600.
  // fchmod sets 0644 regardless.
  int failure = fchmod(descriptor, 0644) == 0 ? 0 : errno;
  while (failure == 0 && written < aText.size()) {
    // One write may take only part of the text, so the loop goes on from what was written. An
    // interrupted call (EINTR) changes nothing and is repeated.
    const ssize_t count = write(descriptor, aText.data() + written, aText.size() - written);
    if (count < 0 && errno != EINTR) failure = errno;
    if (count > 0) written += static_cast<std::size_t>(count);
  }
  if (failure == 0 && fsync(descriptor) != 0) failure = errno;
  // The descriptor is closed whether or not something failed before, and an earlier error is kept
  // because it names the cause.
  if (close(descriptor) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    // A partial file left here would make the next install report the service as already
    // installed. O_EXCL guarantees that the file being removed was created by this call.
    unlink(aPath.c_str());
    throw EAppServerError("Cannot write the unit file \"" + aPath.string() + "\": " + std::strerror(failure));
  }
}

// The places that the unit's sandbox hides from the service.
struct THiddenPlace {
  const char* Directory;
  const char* Setting;
};
// Mirrors ProtectHome=yes and PrivateTmp=yes in ServiceSettings. When one of those settings
// changes, this table has to follow, or the check refuses usable paths or accepts hidden ones.
constexpr THiddenPlace HiddenPlaces[] = {
    {"/home", "ProtectHome=yes"}, {"/root", "ProtectHome=yes"}, {"/run/user", "ProtectHome=yes"},
    {"/tmp", "PrivateTmp=yes"},   {"/var/tmp", "PrivateTmp=yes"},
};

struct TServiceFileUse {
  const char* Noun;         // "executable"
  const char* Verb;         // what the service does with it: "run"
  mode_t OthersMayUse;      // the permission its dynamic user needs, as one of others
  const char* ModeToGrant;  // "o+x"
  const char* Remedy;       // where it belongs instead
};

const TServiceFileUse& UseOf(TServiceFile aFile) {
  static constexpr const char* InstallTheHost =
      "Install the host where the service can reach it first (as root: cmake --install <build directory> "
      "--prefix /usr/local, or the .deb package) and run /install with the installed host";
  static constexpr TServiceFileUse Uses[] = {
      {"executable", "run", S_IXOTH, "o+x", InstallTheHost},
      {"package", "load", S_IROTH, "o+r", InstallTheHost},
      {"configuration file", "read", S_IROTH, "o+r",
       "Put the configuration file where the service can read it, in /etc/appserver/ for instance, and name "
       "that one with /config"},
  };
  // Indexed by the enumerator's value, so the rows have to keep the order of TServiceFile, and a
  // new enumerator needs a row here.
  return Uses[static_cast<std::size_t>(aFile)];
}

bool LiesUnder(const std::filesystem::path& aPath, const std::filesystem::path& aDirectory) {
  // Compares whole path components, not text: /home/app lies under /home, /homework does not, and
  // /home itself does. The path must be normalized, since a ".." in it is compared literally.
  auto part = aPath.begin();
  for (const auto& directoryPart : aDirectory) {
    if (part == aPath.end() || *part != directoryPart) return false;
    ++part;
  }
  return true;
}

// Where systemd hides aPath from the service, or nothing; aSubject names
// aPath in the reason.
std::string WhyHidden(const std::filesystem::path& aPath, const std::string& aSubject) {
  for (const auto& place : HiddenPlaces) {
    if (LiesUnder(aPath, place.Directory)) {
      return aSubject + " lies in " + place.Directory + ", which systemd hides from the service (" + place.Setting +
             ")";
    }
  }
  return {};
}

// Why the service could not use aPath (absolute, normal), or nothing when
// it could: the path it is named by and the one its links lead to count.
std::string WhyUnreachable(const std::filesystem::path& aPath, const TServiceFileUse& aUse) {
  if (std::string hidden = WhyHidden(aPath, "it"); !hidden.empty()) return hidden;
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(aPath, error);
  if (error) return "cannot examine it: " + error.message();
  if (std::string hidden = WhyHidden(resolved, "its links lead to " + Quoted(resolved.native()) + ", which");
      !hidden.empty()) {
    return hidden;
  }
  std::filesystem::path walked;
  for (auto part = resolved.begin(); part != resolved.end(); ++part) {
    walked /= *part;
    struct stat status {};
    if (stat(walked.c_str(), &status) != 0)
      return "cannot examine " + Quoted(walked.native()) + ": " + std::strerror(errno);
    const bool last = std::next(part) == resolved.end();
    if (status.st_uid != 0) {
      return Quoted(walked.native()) + " belongs to uid " + std::to_string(status.st_uid) +
             ", not root, and the service's dynamic user takes only what root owns (chown root " +
             Quoted(walked.native()) + ")";
    }
    if (!last && (status.st_mode & S_IXOTH) == 0) {
      return "the service's dynamic user may not search the directory " + Quoted(walked.native()) + " (chmod o+x " +
             Quoted(walked.native()) + ")";
    }
    if (last && (status.st_mode & aUse.OthersMayUse) == 0) {
      return std::string("the service's dynamic user may not ") + aUse.Verb + " it (chmod " + aUse.ModeToGrant + " " +
             Quoted(walked.native()) + ")";
    }
  }
  return {};
}

// Whether the service's process still runs, paused or not; a unit that
// systemd has not loaded has none, and a failure to tell says nothing.
bool StillRuns(TSystemdManager& aSystemd, const std::string& aUnitName) {
  try {
    return ServiceProcessRuns(aSystemd.GetUnitState(aUnitName));
  } catch (const std::exception&) {
    // By the time Uninstall asks, the unit is already disabled, so a failure here must not stop
    // the removal. Only the hint about the running process is lost.
    return false;
  }
}

std::optional<TSystemdManager> ConnectOrExplain(const std::string& aBusAddress, std::string& aUnreachable) {
  try {
    // Built inside the optional with std::in_place, so TSystemdManager needs no copy or move. Only
    // ESystemdUnreachable turns into an empty result with its reason; other exceptions pass
    // through to the caller.
    return std::optional<TSystemdManager>(std::in_place, aBusAddress);
  } catch (const ESystemdUnreachable& error) {
    aUnreachable = error.what();
    return std::nullopt;
  }
}

}  // namespace

std::string ComposeUnitFile(const TServiceUnit& aUnit) {
  if (!aUnit.Executable.is_absolute()) {
    throw EAppServerError("Cannot install service \"" + aUnit.ServiceName + "\": the executable path \"" +
                          aUnit.Executable.string() + "\" is not absolute");
  }
  std::string credentials;
  for (const auto& credential : aUnit.Credentials) credentials += CredentialLine(credential);
  std::string command = CommandWord(aUnit.Executable.string(), true);
  for (const auto& parameter : aUnit.Parameters) {
    command += ' ';
    command += CommandWord(parameter, false);
  }
  return "# Written by the Varn Application Server host; remove it with the host's /uninstall switch.\n"
         "[Unit]\n"
         "Description=" + EscapeSpecifiers(aUnit.DisplayName, "the display name") + "\n"
         "After=network.target\n" +
         std::string(StartLimits) +
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + command + "\n" + std::string(ReloadCommand) +
         (aUnit.StopTimeout ? "TimeoutStopSec=" + std::to_string(aUnit.StopTimeout->count()) + "\n" : "") +
         std::string(RestartSettings) + RestartPreventExitStatus() + std::string(ServiceSettings) + credentials +
         // The access log's file (access.log): each instance has a directory
         // of its own, since systemd gives it to the instance's dynamic user.
         "LogsDirectory=" + std::string(ServiceLogsDirectory) + "/" + EscapeSpecifiers(aUnit.ServiceName, "the service name") + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void RefuseUnreachableByService(const std::filesystem::path& aPath, TServiceFile aFile) {
  const TServiceFileUse& use = UseOf(aFile);
  const std::filesystem::path path = std::filesystem::absolute(aPath).lexically_normal();
  std::string reason = WhyUnreachable(path, use);
  if (reason.empty() && aFile != TServiceFile::Executable) {
    try {
      RefuseUnsafeLocation(path, aFile == TServiceFile::Package ? GuardedPackage : GuardedConfiguration);
    } catch (const EAppServerError& refused) {
      reason = std::string("the service would refuse it: ") + refused.what();
      if (reason.back() == '.') reason.pop_back();
    }
  }
  if (reason.empty()) return;
  throw EAppServerError(std::string("the service could not ") + use.Verb + " its " + use.Noun + " " +
                        Quoted(path.native()) + ": " + reason + ". " + use.Remedy);
}

std::vector<TServiceCredential> CredentialsToLoad(const std::vector<TServiceCredential>& aCredentials) {
  static constexpr TServiceFileUse Certificate = {"file", "read", S_IROTH, "o+r", ""};
  std::vector<TServiceCredential> loaded;
  for (const auto& credential : aCredentials) {
    const std::filesystem::path path = std::filesystem::absolute(credential.File).lexically_normal();
    if (!credential.Secret) {
      if (!WhyUnreachable(path, Certificate).empty()) loaded.push_back({credential.Name, path, false});
      continue;
    }
    struct stat status {};
    std::string reason;
    if (stat(path.c_str(), &status) != 0) {
      reason = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
      reason = "it is not a regular file";
    } else if (status.st_uid != 0) {
      reason = "it belongs to uid " + std::to_string(status.st_uid) + ", not root (chown root " + Quoted(path.native()) + ")";
    } else if ((status.st_mode & (S_IROTH | S_IWOTH)) != 0) {
      reason = "other users may read or write it (chmod o-rw " + Quoted(path.native()) + ")";
    }
    if (!reason.empty()) {
      throw EAppServerError("the service's " + credential.Name + " " + Quoted(path.native()) +
                            " is refused: " + reason);
    }
    loaded.push_back({credential.Name, path, true});
  }
  return loaded;
}

std::filesystem::path DefaultUnitDirectory() {
  const char* redirected = std::getenv("APPSERVER_UNIT_DIR");
  // An empty variable counts as unset and gives the system's directory.
  return redirected != nullptr && *redirected != '\0' ? std::filesystem::path(redirected)
                                                      : std::filesystem::path("/etc/systemd/system");
}

TServiceInstaller_Systemd::TServiceInstaller_Systemd(std::filesystem::path aUnitDirectory, std::string aBusAddress)
    : FUnitDirectory(std::move(aUnitDirectory)), FBusAddress(std::move(aBusAddress)) {}

std::filesystem::path TServiceInstaller_Systemd::UnitPath(const std::string& aServiceName) const {
  // Every install and removal gets its path here, so the name is checked before a file is touched.
  // Without a slash or dot in it, the unit file lies directly in FUnitDirectory. The limit is 255
  // - 8 = 247 characters, which leaves room for ".service".
  if (!IsPlainName(aServiceName, MaximumServiceNameLength)) {
    throw EAppServerError("Refusing service name \"" + aServiceName +
                          "\": a service name is made of letters, digits, \"_\" and \"-\" only");
  }
  return FUnitDirectory / UnitName(aServiceName);
}

std::string TServiceInstaller_Systemd::Install(const TServiceUnit& aUnit) const {
  const std::filesystem::path path = UnitPath(aUnit.ServiceName);
  const std::string unit = UnitName(aUnit.ServiceName);
  // The text is composed in full before the file is created, so a refused path, name or parameter
  // leaves nothing on disk. The file has to be there before systemd is asked to enable it.
  WriteNewFile(path, ComposeUnitFile(aUnit), aUnit.ServiceName);
  const std::string installed =
      "Installed service \"" + aUnit.ServiceName + "\" (" + aUnit.DisplayName + ") as \"" + path.string() + "\"";
  const std::string manualSteps = "systemctl daemon-reload && systemctl enable " + unit;
  std::string unreachable;
  std::optional<TSystemdManager> systemd = ConnectOrExplain(FBusAddress, unreachable);
  try {
    if (systemd) {
      systemd->EnableUnitFile(unit);
      systemd->Reload();
      return installed + " and enabled it; start it with: systemctl start " + unit;
    }
  } catch (const ESystemdUnreachable& error) {
    // A connection lost midway ends like one that was never made: the file stays, and the message
    // below lists the manual steps.
    unreachable = error.what();
  } catch (const std::exception& error) {
    // The unit file stays in place, so the message says both what was done and what failed.
    // Installing again would stop at the existing file; the manual steps or an uninstall lead on
    // from here.
    throw EAppServerError(installed + ", but " + error.what() + ". To enable it, run: " + manualSteps);
  }
  return installed + ". systemd is not reachable (" + unreachable + "); to enable it, run: " + manualSteps;
}

std::string TServiceInstaller_Systemd::Uninstall(const std::string& aServiceName) const {
  const std::filesystem::path path = UnitPath(aServiceName);
  const std::string unit = UnitName(aServiceName);
  std::error_code error;
  // symlink_status looks at the entry itself, so a dangling link in place of the unit file still
  // counts as installed and can be removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    throw EAppServerError("Service \"" + aServiceName + "\" is not installed: \"" + path.string() +
                          "\" does not exist");
  }
  std::string unreachable;
  std::optional<TSystemdManager> systemd = ConnectOrExplain(FBusAddress, unreachable);
  std::string stillRunning;
  try {
    if (systemd) {
      // Comes before the file is deleted, so that a refusal by systemd raises while the unit file
      // is still in place.
      systemd->DisableUnitFile(unit);
      if (StillRuns(*systemd, unit)) {
        stillRunning = "; it keeps running until stopped: systemctl stop " + unit;
      }
    }
  } catch (const ESystemdUnreachable& lost) {
    unreachable = lost.what();
    // Emptying the optional sends a connection lost midway through the same offline branches below
    // as one that never came about.
    systemd.reset();
  } catch (const std::exception& refused) {
    throw EAppServerError("Cannot uninstall service \"" + aServiceName + "\": " + refused.what());
  }
  if (!systemd) {
    const std::filesystem::path link = WantsLink(FUnitDirectory, aServiceName);
    // Only a symbolic link is removed, never a real file of that name. A failure is passed over,
    // and the call on the unit file below sets error anew.
    if (std::filesystem::is_symlink(link, error)) std::filesystem::remove(link, error);
  }
  // remove returns false without an error when the file is already gone, which counts as removed;
  // only a real error raises.
  if (!std::filesystem::remove(path, error) && error) {
    throw EAppServerError("Cannot remove the unit file \"" + path.string() + "\": " + error.message());
  }
  const std::string removed = "Removed service \"" + aServiceName + "\" (\"" + path.string() + "\")";
  if (!systemd) {
    return removed + ". systemd is not reachable (" + unreachable + "); run: systemctl daemon-reload";
  }
  try {
    systemd->Reload();
  } catch (const std::exception& refused) {
    // The unit file is already deleted, so a failed reload is returned as part of the result and
    // not raised as a failed uninstall.
    return removed + ", but " + refused.what() + "; run: systemctl daemon-reload" + stillRunning;
  }
  return removed + " and disabled it" + stillRunning;
}
