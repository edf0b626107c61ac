// The settings of the host process: where and how it listens, the HTTP
// server's limits, the session manager's, and which of the host's own
// endpoints it serves. They come from the configuration file, a JSON object,
// and from the switches "port", "bind", "threads", "route", "tls-port",
// "tls-certificate", "tls-key" and "config", a switch winning over the file; docs/configuration.md lists every key. The host
// reads them once at start, before its run mode is decided, so that the
// service and the window serve with the same ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/Command.Line.h"
#include "framework/Errors.h"
#include "platform/http/HTTP.Bridge.Server.h"
#include "web/AppServer.Drain.h"
#include "web/AppServer.Host.Endpoints.h"

// The session manager's limits; each one not given keeps its default.
struct TSessionSettings {
  std::optional<std::chrono::milliseconds> IdleTimeout;
  std::optional<std::size_t> MaxSessions;
  std::optional<std::size_t> MaxSessionsPerClient;
  std::optional<std::size_t> MaxPreparedCommands;
  std::optional<std::size_t> MaxPreparedCommandsPerClient;
  // The "route" setting, which ends every session id; "" for none.
  std::string Route;
};

// The TLS listener: on the addresses of the plain one, at Port (443 when
// not given), with the certificate chain and private key of these PEM
// files. None without a certificate.
struct THostTlsSettings {
  std::optional<std::uint16_t> Port;
  // Absolute; a file's relative path is taken from the file's directory.
  std::filesystem::path Certificate;
  std::filesystem::path Key;
  // Serve TLS alone: no plain listener.
  bool Only = false;

  bool Enabled() const { return !Certificate.empty(); }
  std::uint16_t GetPort() const { return Port.value_or(443); }
};

// The names of the systemd credentials (LoadCredential=) that pass the
// service its TLS files: the key is root's, and the service's dynamic user
// reads it only as the copy that systemd makes for the service.
inline constexpr std::string_view TlsKeyCredential = "tls-key";
inline constexpr std::string_view TlsCertificateCredential = "tls-certificate";

struct THostSettings {
  std::uint16_t Port = 80;
  // IP addresses to listen on; empty means every IPv4 and IPv6 address.
  std::vector<std::string> Addresses;
  // IoThreads holds the "threads" setting: 0 for one per processor this
  // process may run on.
  THTTPServerLimits Limits;
  TSessionSettings Sessions;
  TDrainSettings Drain;
  THostEndpointOptions Endpoints;
  THostTlsSettings Tls;
  // The configuration file read, absolute; empty when there was none.
  std::filesystem::path File;
  // True when the "config" switch named File.
  bool FileFromSwitch = false;
};

// The command line names a switch that the host does not know, or gives a
// switch a value it cannot use. The host exits with 2.
class EUsageError : public EAppServerError {
 public:
  using EAppServerError::EAppServerError;
};

// The switches that make settings: each takes a value (TCommandLine::TForm::Setting).
// "tls-port" sets the file's "tls.port", and so on.
inline constexpr std::string_view SettingSwitches[] = {"port",      "bind",      "threads", "route", "tls-port",
                                                       "tls-certificate", "tls-key", "config"};
// Why this build serves no TLS, empty when it does (one per platform).
extern const std::string_view TlsUnavailable;

// Where the configuration file is looked for when no "config" switch names
// one, in order: appserver.json beside the executable, then on Linux
// /etc/appserver/appserver.json.
std::vector<std::filesystem::path> DefaultConfigurationFiles();

// The settings that aText, the text of the configuration file aFile, makes
// of the defaults. Raises EAppServerError naming aFile and the key for an
// unknown key, a key given twice in one object, a value of the wrong type or
// out of range, and naming the place for text that is no JSON object. A
// leading UTF-8 byte-order mark is skipped; a number is quoted as written.
THostSettings ParseConfiguration(std::string_view aText, const std::filesystem::path& aFile);

// The settings of a process started with aCommandLine: those of the file
// its "config" switch names, else of the first of aDefaultFiles that is
// there (the defaults when none is), with the switches over them. Raises
// EUsageError for a switch value that does not fit, the instance name of
// "name" among them, and EAppServerError naming the file for one that is
// missing, no regular file (a directory, a FIFO, a link to nothing), cannot
// be read, lies where others could replace it (the rule of packages,
// RefuseUnsafeLocation) or does not fit. TLS settings that do not go
// together (a certificate without a key, "only" without a certificate, the
// TLS port the plain one) are refused as the file's when the file gives
// one of them, else as the switches'; in a build without TLS
// (TlsUnavailable) any of them is. Under systemd, the TLS files that the
// unit passes as credentials ($CREDENTIALS_DIRECTORY) stand in for the
// ones the settings name.
THostSettings ReadHostSettings(const TCommandLine& aCommandLine,
                               const std::vector<std::filesystem::path>& aDefaultFiles = DefaultConfigurationFiles());

// Loads the TLS files of aSettings, when it has some, as serving will and
// only to see that they serve: raises the server's EAppServerError, naming
// the file and the reason (a key that others may read, a file that does
// not parse, a key that does not match the certificate). Called at start,
// so that a file that would fail every start is refused as the settings
// are; not by /install, whose service reads the key that systemd hands it.
void RefuseUnusableTlsFiles(const THostSettings& aSettings);

// Makes aSettings those of this process: the session manager's limits and
// the endpoints at once, the rest for every bridge created from now on.
// Called before serving starts; any thread.
void SetHostSettings(const THostSettings& aSettings);
// The settings of this process: the defaults until SetHostSettings.
THostSettings GetHostSettings();
