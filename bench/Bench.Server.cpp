// The benchmark's server: loads the Echo package and serves it through the
// web bridge, exactly as the host does, on a given port with a given number
// of I/O threads, until SIGINT or SIGTERM. Prints the port once it listens,
// then the access log unless "--access-log off".
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "framework/Package.Loader.h"
#include "framework/Package.Discovery.h"
#include "web/AppServer.Host.Endpoints.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

namespace {

struct TOptions {
  int Port = 0;
  std::size_t Threads = 0;
  std::filesystem::path PackageDirectory;
  bool AccessLog = true;
};

TOptions ParseOptions(int aCount, char** aArguments) {
  TOptions options;
  for (int index = 1; index + 1 < aCount; index += 2) {
    const std::string_view name = aArguments[index];
    const std::string value = aArguments[index + 1];
    if (name == "--port") {
      options.Port = std::stoi(value);
    } else if (name == "--threads") {
      options.Threads = static_cast<std::size_t>(std::stoul(value));
    } else if (name == "--packages") {
      options.PackageDirectory = value;
    } else if (name == "--access-log") {
      options.AccessLog = value != "off";
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  return options;
}

}  // namespace

int main(int aCount, char** aArguments) {
  try {
    TOptions options = ParseOptions(aCount, aArguments);
    if (options.PackageDirectory.empty()) {
      options.PackageDirectory = ExecutableDirectory();
    }
    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    TPackageLoader echo(options.PackageDirectory / "Echo.sm.catalog.so", true);
    THostEndpointOptions endpoints;
    endpoints.AccessLog = options.AccessLog;
    SetHostEndpointOptions(endpoints);
    auto bridge = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, options.Port);
    // The bridge listens on every address with the default thread count;
    // the benchmark wants loopback only and its own thread count, which
    // apply from the next activation, on the port the bridge got.
    auto& server = bridge->GetBridge();
    const std::uint16_t port = server.GetListeningPort();
    server.SetActive(false);
    server.GetBindings().push_back({"127.0.0.1", port});
    server.GetLimits().IoThreads = options.Threads;
    server.SetActive(true);
    std::cout << "listening on port " << server.GetListeningPort() << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    bridge.reset();
    return EXIT_SUCCESS;
  } catch (const std::exception& error) {
    std::cerr << "appserver-bench-server: " << error.what() << std::endl;
    return EXIT_FAILURE;
  }
}
