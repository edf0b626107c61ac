#include "platform/service/Service.Application.Systemd.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "framework/Errors.h"
#include "framework/Package.Discovery.h"
#include "framework/Platform.h"
#include "framework/Reload.h"
#include "platform/service/Systemd.Bus.h"

namespace {

// What a signal asks of the service: a control, or the reload (the log
// files reopened after logrotate moved them away, the TLS files read again).
struct TSignalControl {
  int Signal;
  std::optional<std::uint32_t> ControlCode;
  bool Reloads = false;
};

constexpr TSignalControl SignalControls[] = {
    {SIGTERM, ServiceControl::Stop},     {SIGINT, ServiceControl::Stop},  {SIGHUP, ServiceControl::Stop},
    {SIGQUIT, ServiceControl::Stop},     {SIGTSTP, ServiceControl::Pause}, {SIGCONT, ServiceControl::Continue},
    {SIGUSR1, std::nullopt, true},       {SIGUSR2, ServiceControl::Drain},
};

}  // namespace

// The control signals, blocked in the calling thread (and so in every
// thread it starts later) and readable from a descriptor. They stay blocked
// until the process ends: a late SIGTERM must not kill a process that is
// already shutting down cleanly.
class TControlSignals {
 public:
  TControlSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const auto& control : SignalControls) sigaddset(&signals, control.Signal);
    // pthread_sigmask returns its error number instead of setting errno, unlike signalfd below.
    if (const int failure = pthread_sigmask(SIG_BLOCK, &signals, nullptr); failure != 0) {
      throw EAppServerError("Cannot block the control signals: " + std::string(std::strerror(failure)));
    }
    // Blocking comes first because a signalfd does not stop normal delivery: an unblocked SIGTERM
    // would still take its default action.
    FDescriptor = signalfd(-1, &signals, SFD_CLOEXEC);
    if (FDescriptor < 0) {
      throw EAppServerError("Cannot receive the control signals: " + std::string(std::strerror(errno)));
    }
  }
  ~TControlSignals() { close(FDescriptor); }
  TControlSignals(const TControlSignals&) = delete;
  TControlSignals& operator=(const TControlSignals&) = delete;

  // Waits for the next control signal that asks for a control and returns
  // its code; reloads on the way when asked to.
  std::uint32_t WaitForControl() const {
    for (;;) {
      signalfd_siginfo received{};
      const ssize_t count = read(FDescriptor, &received, sizeof received);
      if (count < 0 && errno == EINTR) continue;
      if (count != static_cast<ssize_t>(sizeof received)) {
        throw EAppServerError("Cannot read the control signals: " + std::string(std::strerror(errno)));
      }
      for (const auto& control : SignalControls) {
        if (static_cast<int>(received.ssi_signo) != control.Signal) continue;
        if (control.Reloads) Reload();
        if (control.ControlCode) return *control.ControlCode;
      }
    }
  }

 private:
  int FDescriptor = -1;
};

TServiceApplication_Systemd::TServiceApplication_Systemd(TCommandLine aCommandLine, TServiceInstaller_Systemd aInstaller)
    : TServiceApplication(std::move(aCommandLine)), FInstaller(std::move(aInstaller)) {}

// Defined here, where TControlSignals is complete, since the unique_ptr must be able to delete it.
TServiceApplication_Systemd::~TServiceApplication_Systemd() = default;

void TServiceApplication_Systemd::Initialize() {
  // Repeated calls keep the first object; a second descriptor would compete for the same pending
  // signals.
  if (!FSignals) FSignals = std::make_unique<TControlSignals>();
}

std::string TServiceApplication_Systemd::Install(const TServiceModule& aModule) {
  TServiceUnit unit{aModule.GetName(), aModule.GetDisplayName(), ExecutablePath(), aModule.GetInstallParameters(),
                    aModule.GetStopTimeout()};
  // A unit whose service cannot reach what it runs would only fail when
  // started (status 203/EXEC, or a refused package): refuse it now.
  try {
    RefuseUnreachableByService(unit.Executable, TServiceFile::Executable);
    for (const auto& package : FindCatalogPackages(ExecutableDirectory())) {
      RefuseUnreachableByService(package, TServiceFile::Package);
    }
    for (const auto& file : TCommandLine(unit.Parameters).SettingValues("config")) {
      RefuseUnreachableByService(file, TServiceFile::Configuration);
    }
    unit.Credentials = CredentialsToLoad(aModule.GetCredentials());
  } catch (const EAppServerError& error) {
    throw EAppServerError("Cannot install service \"" + unit.ServiceName + "\": " + error.what());
  }
  std::string installed = FInstaller.Install(unit);
  for (const auto& credential : unit.Credentials) {
    if (credential.Secret) continue;
    installed += ". The service could not read " + credential.File.string() +
                 " where it lies, so systemd hands it a copy made at each start: a new one takes a restart";
  }
  return installed;
}

std::string TServiceApplication_Systemd::Uninstall(const TServiceModule& aModule) {
  return FInstaller.Uninstall(aModule.GetName());
}

void TServiceApplication_Systemd::Serve(TServiceModule& aModule) {
  Initialize();
  const TServiceModule::TControlHandler controlHandler = aModule.GetServiceController();
  try {
    aModule.Start();
  } catch (const std::exception& error) {
    const std::string message = "Service \"" + aModule.GetName() + "\" failed to start: " + error.what();
    sd_notify(0, ("STATUS=" + message).c_str());
    // In a console no service manager runs it: the reason says it all.
    if (GetCommandLine().HasSwitch("console")) throw;
    throw EAppServerError(message);
  }
  Announce(aModule, "READY=1\n", GetServingStatus());
  while (aModule.GetStatus() != TServiceStatus::Stopped) {
    const std::uint32_t controlCode = FSignals->WaitForControl();
    const TServiceStatus before = aModule.GetStatus();
    if (controlCode == ServiceControl::Stop) sd_notify(0, "STOPPING=1");
    // Not yet stopping for systemd, whose stop timeout a drain could outlast.
    if (controlCode == ServiceControl::Drain && before == TServiceStatus::Running) {
      Announce(aModule, "", "Draining, then stopping");
    }
    controlHandler(controlCode);
    const TServiceStatus after = aModule.GetStatus();
    if (after == before) continue;
    if (after == TServiceStatus::Paused) Announce(aModule, "", std::string(PausedStatus) + ", not serving");
    if (after == TServiceStatus::Running) Announce(aModule, "", GetServingStatus());
    if (after == TServiceStatus::Stopped) Announce(aModule, "", "Stopped");
  }
}

void TServiceApplication_Systemd::Announce(const TServiceModule& aModule, const std::string& aState,
                                           const std::string& aStatus) const {
  // sd_notify takes newline-separated assignments, so a state must end in a newline: "READY=1\n"
  // and "Stopped" would give READY=1 and STATUS=Stopped in one message. The 0 keeps NOTIFY_SOCKET
  // set for later calls.
  sd_notify(0, (aState + "STATUS=" + aStatus).c_str());
  std::cout << aModule.GetDisplayName() << ": " << aStatus << std::endl;
}

IServiceApplication& ServiceApplication() {
  // Built on the first call; creating it blocks no signals, which waits for Initialize or Serve.
  static TServiceApplication_Systemd application(ProcessCommandLine(),
                                                 TServiceInstaller_Systemd(DefaultUnitDirectory(), std::string()));
  return application;
}

bool IsServiceRunning(const std::string& aServiceName) { return IsServiceRunning(aServiceName, std::string()); }

bool IsServiceProcess(const std::string& aServiceName) {
  // A unit's processes lie in its control group, and systemd gives them the
  // unit's invocation id; a program that a user starts has neither. The
  // group is read from /proc/self alone: libsystemd's sd_pid_get_unit also
  // reads PID 1's, which the unit's ProcSubset=pid hides.
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') return false;
  std::ifstream groups("/proc/self/cgroup");
  const std::string unitTail = "/" + aServiceName + ".service";
  std::string unified;
  std::string systemdTree;
  for (std::string line; std::getline(groups, line);) {
    // "<id>:<controllers>:<path>": "0::<path>" is the unified hierarchy,
    // "<id>:name=systemd:<path>" systemd's own tree under cgroup v1.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (controllers == "name=systemd") systemdTree = line.substr(second + 1);
    if (controllers.empty()) unified = line.substr(second + 1);
  }
  const std::string& path = systemdTree.empty() ? unified : systemdTree;
  return path.size() >= unitTail.size() && path.compare(path.size() - unitTail.size(), unitTail.size(), unitTail) == 0;
}
