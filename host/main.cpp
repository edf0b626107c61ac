// The host executable: loads every catalog package beside itself, then runs
// either the service manager window or the service program, whichever the
// command line and the state of its service call for.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/Application.Factory.Native.h"
#include "contracts/Catalog.Contract.h"
#include "contracts/Service.Contract.h"
#include "framework/Package.Discovery.h"
#include "framework/Platform.h"
#include "framework/Process.End.h"
#include "host/Host.Usage.h"
#include "service/AppServer.Service.Manager.fm.h"
#include "service/AppServer.Service.h"
#include "web/AppServer.Settings.h"

namespace {

// Every switch the host knows; any other is refused.
constexpr TCommandLine::TSwitch KnownSwitches[] = {
    {"a", TCommandLine::TForm::Flag},          {"console", TCommandLine::TForm::Flag},
    {"install", TCommandLine::TForm::Flag},    {"uninstall", TCommandLine::TForm::Flag},
    {"name", TCommandLine::TForm::Named},      {"port", TCommandLine::TForm::Setting},
    {"bind", TCommandLine::TForm::Setting, true}, {"threads", TCommandLine::TForm::Setting},
    {"route", TCommandLine::TForm::Setting},   {"config", TCommandLine::TForm::Setting},
    {"tls-port", TCommandLine::TForm::Setting}, {"tls-certificate", TCommandLine::TForm::Setting},
    {"tls-key", TCommandLine::TForm::Setting},
    {"help", TCommandLine::TForm::Flag},
    {"h", TCommandLine::TForm::Flag},          {"-help", TCommandLine::TForm::Flag},
    {"?", TCommandLine::TForm::Flag},
};

// Where the configuration file is looked for, as --help shows it.
std::string ConfigurationPlaces() {
  std::string places;
  // Each file takes one line, indented by two spaces and ended by a line feed, so the sentence
  // Usage() puts after the list starts on its own line. With no default files the result is empty.
  for (const auto& file : DefaultConfigurationFiles()) places += "  " + file.string() + "\n";
  return places;
}

std::string Usage() {
  return "Usage: appserver-host [switch...]\n"
         "\n"
         "Serves the server classes of the catalog packages (" + std::string(PackagePattern) + ") that lie\n"
         "beside the executable, over HTTP on port 80 unless the settings say otherwise.\n"
         "\n" + std::string(ServiceRunning) +
         "\n"
         "Switches start with \"-\" or \"/\"; their case does not matter.\n"
         "  /a            Run the service manager window, whatever else is given.\n"
         "  /console      Serve in the foreground, without a window and without a\n"
         "                service manager, until stopped:\n" + std::string(ConsoleStops) +
         std::string(Installing) +
         "  /name X       Act on instance X: the service \"VarnAppServer_X\" instead of\n"
         "                \"AppServerService\". Also /name:X. X is 1 to 64 letters,\n"
         "                digits, \"_\" or \"-\".\n"
         "  /port N       Listen on TCP port N, 1 to 65535 (default 80).\n"
         "  /bind ADDRESS Listen on this IP address only; give it again for more\n"
         "                (default: every IPv4 and IPv6 address).\n"
         "  /threads N    Serve with N network threads, 1 to 1024 (default: one per\n"
         "                processor this process may run on).\n"
         "  /route NAME   End every session id with \".NAME\", for a load balancer\n"
         "                that sends a session to its host; NAME is 1 to 64 letters,\n"
         "                digits, \"-\" or \"_\" (default: no route).\n"
         "  /tls-certificate FILE\n"
         "                Serve HTTPS too, with the certificate chain of this PEM\n"
         "                file (the server's certificate first).\n"
         "  /tls-key FILE The PEM file of its private key; only root or the host's\n"
         "                user may own it, and no other user may read it.\n"
         "  /tls-port N   Serve HTTPS on TCP port N, 1 to 65535 (default 443), on\n"
         "                the addresses of plain HTTP.\n" + std::string(TlsNote) +
         "  /config FILE  Read the settings from FILE. /install passes it on to the\n"
         "                installed service as an absolute path.\n"
         "  /help         Show this text (also -h, --help, /?).\n"
         "/port, /bind, /threads, /route, the /tls- switches and /config take their\n"
         "value after a space or a colon (/port:8080). Each switch is given once,\n"
         "/bind as often as needed.\n"
         "\n"
         "Settings come from the configuration file, JSON (docs/configuration.md\n"
         "lists its keys): the one /config names, else the first of these that exists:\n" +
         ConfigurationPlaces() +
         "A switch wins over the file; a bad file stops the start.\n"
         "\n"
         "Exit codes:\n"
         "  0  stopped as asked\n"
         "  1  failed, may pass on a retry (the port is taken, ...)\n"
         "  2  a switch is refused (unknown, given twice, or a value that does not fit)\n"
         "  3  the configuration file or a package is refused\n" +
         std::string(Environment);
}

// True when help is asked for anywhere on the command line, whatever else is given with it.
bool AsksForHelp(const TCommandLine& aCommandLine) {
  for (const auto& parameter : aCommandLine.GetParameters()) {
    // These two spellings are compared with the whole parameter as it was typed; the forms of
    // "help" and "h" are left to HasSwitch below.
    if (parameter == "--help" || parameter == "/?") return true;
  }
  return aCommandLine.HasSwitch("help") || aCommandLine.HasSwitch("h");
}

// "1 package", "2 packages"; "1 server class", "2 server classes".
std::string Counted(std::size_t aCount, const std::string& aNoun) {
  const std::string plural = aNoun.ends_with("s") ? "es" : "s";
  return std::to_string(aCount) + " " + aNoun + (aCount == 1 ? "" : plural);
}

// Where the host listens, and an address that a client on this machine
// reaches it at: its first address (loopback for a wildcard one).
std::string ListeningPlace(const THostSettings& aSettings) {
  std::string addresses;
  for (std::size_t index = 0; index < aSettings.Addresses.size(); ++index) {
    addresses += (index == 0 ? " at " : " and ") + aSettings.Addresses[index];
  }
  std::string host = aSettings.Addresses.empty() ? "127.0.0.1" : aSettings.Addresses.front();
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const auto place = [&](std::string_view aWhat, std::uint16_t aPort, std::string_view aScheme, std::uint16_t aUsual) {
    return std::string(aWhat) + std::to_string(aPort) + addresses + " (" + std::string(aScheme) + "://" + host +
           (aPort == aUsual ? "" : ":" + std::to_string(aPort)) + "/)";
  };
  const THostTlsSettings& tls = aSettings.Tls;
  if (!tls.Enabled()) return place("port ", aSettings.Port, "http", 80);
  if (tls.Only) return place("TLS port ", tls.GetPort(), "https", 443);
  return place("port ", aSettings.Port, "http", 80) + " and " + place("TLS port ", tls.GetPort(), "https", 443);
}

// Shown once the service listens: the console prints it, systemd shows it.
std::string ServingStatus(const std::vector<std::shared_ptr<IPackageLoader>>& aLoaders,
                          const THostSettings& aSettings) {
  std::size_t serverClasses = 0;
  for (const auto& loader : aLoaders) serverClasses += loader->GetServerClassNames().size();
  return "Serving " + Counted(aLoaders.size(), "package") + " with " + Counted(serverClasses, "server class") +
         " on " + ListeningPlace(aSettings);
}

// A package without server classes loads but serves nothing: most likely its
// entry point forgot to register them.
void WarnOfPackagesWithoutServerClasses(const std::vector<std::shared_ptr<IPackageLoader>>& aLoaders) {
  for (const auto& loader : aLoaders) {
    // Only a warning, one for each such package: nothing is raised, so the host goes on to serve
    // the others.
    if (loader->GetServerClassNames().empty()) {
      std::cerr << "appserver-host: warning: package \"" << loader->GetPath()
                << "\" registers no server class, so it serves nothing" << std::endl;
    }
  }
}

// Reads the settings and loads the packages: whatever fails here fails the
// same way at every retry.
void PrepareHost(std::vector<std::shared_ptr<IPackageLoader>>& aLoaders) {
  // Read once, before the run mode is decided: the service and the window
  // serve with the same settings.
  const THostSettings settings = ReadHostSettings(ProcessCommandLine());
  if (!ServiceApplication().GetInstalling()) RefuseUnusableTlsFiles(settings);
  SetHostSettings(settings);
  RaiseOpenFileLimit();
  {
    const std::vector<std::filesystem::path> packageFiles = FindCatalogPackages(ExecutableDirectory());
    LoadCatalogPackages(packageFiles, aLoaders);
  }
  WarnOfPackagesWithoutServerClasses(aLoaders);
  ServiceApplication().SetServingStatus(ServingStatus(aLoaders, settings));
}

// The loaders PrepareHost filled outlive everything here: whatever serves
// from a package (a bridge still running among it) is gone before they are
// released.
void RunHost() {
  // Both applications are created on every start, whichever one is going to run; the choice
  // between them is left to the dual application they are handed to.
  std::shared_ptr<IApplication> serviceApplication = std::make_shared<TApplication_WinService>(AppServerServiceClass);
  std::shared_ptr<IApplication> formApplication =
      std::make_shared<TApplication_Form>(AppServerServiceManagerFormClass);
  // Takes over both pointers by move, so formApplication and serviceApplication are empty from
  // here on and must not be used again.
  std::shared_ptr<IApplication> dualApplication =
      std::make_shared<TApplication_Dual_Form_Service>(std::move(formApplication), std::move(serviceApplication));
  // What this raises passes through RunHost to the Attempt around it in main, which turns it into
  // HostExitCode::Failed.
  TApplicationFactory::Start(std::move(dualApplication));
}

// Starts with "; " because it is appended to a message on the same line, both for a refused switch
// value in Attempt and for an unknown parameter in main.
constexpr std::string_view PointToHelp = "; \"appserver-host --help\" lists the switches";

// Runs aStep; when it raises, reports why and sets aExitCode: aFailureCode,
// or HostExitCode::BadSwitch for a refused switch value.
template <class TStep>
bool Attempt(TStep aStep, int aFailureCode, int& aExitCode) {
  // Handlers are tried in order, so EUsageError has to stand before std::exception: a refused
  // switch value then ends as BadSwitch even while PrepareHost runs, where aFailureCode is
  // BadSetup. When the step succeeds, aExitCode keeps the value the caller gave it.
  try {
    aStep();
    return true;
  } catch (const EUsageError& error) {
    std::cerr << "appserver-host: " << error.what() << PointToHelp << std::endl;
    aExitCode = HostExitCode::BadSwitch;
  } catch (const std::exception& error) {
    std::cerr << "appserver-host: " << error.what() << std::endl;
    aExitCode = aFailureCode;
  }
  // Reached only from the handlers above, after the reason was printed and aExitCode set.
  return false;
}

}  // namespace

int main() {
  AttachToParentConsole();
  if (AsksForHelp(ProcessCommandLine())) {
    std::cout << Usage();
    return HostExitCode::Stopped;
  }
  if (const std::optional<std::string> unknown = ProcessCommandLine().FirstUnknownParameter(KnownSwitches)) {
    const char* what = TCommandLine::IsSwitch(*unknown) ? "unknown switch" : "unexpected parameter";
    std::cerr << "appserver-host: " << what << " \"" << *unknown << "\"" << PointToHelp << std::endl;
    return HostExitCode::BadSwitch;
  }
  if (const std::optional<std::string> repeated = ProcessCommandLine().FirstRepeatedSwitch(KnownSwitches)) {
    std::cerr << "appserver-host: the switch \"" << *repeated
              << "\" is given more than once; give it once (only /bind may be repeated)" << PointToHelp << std::endl;
    return HostExitCode::BadSwitch;
  }
  std::vector<std::shared_ptr<IPackageLoader>> loaders;
  int exitCode = HostExitCode::Stopped;
  if (Attempt([&] { PrepareHost(loaders); }, HostExitCode::BadSetup, exitCode)) {
    Attempt([] { RunHost(); }, HostExitCode::Failed, exitCode);
  }
  // A stop left a call running past its grace: it may still run package
  // code, so no package is unloaded and nothing is destroyed under it.
  if (TThreadsLeftRunning::Count() != 0) EndProcessNow(exitCode);
  return exitCode;
}
