// The benchmark's baseline: the HTTP server alone, with a web request handler
// that answers with the bytes the Echo call would return, without the method
// layer: a GET gets the answer to TEcho/Echo/hello, a body that is a JSON
// array comes back as {"result":<body>}, which is what echoing its one string
// gives. Its difference to appserver-host is the cost of the method layer.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "contracts/Web.Contract.h"
#include "platform/http/HTTP.Bridge.Server.h"

namespace {

class TEchoStubHandler final : public IWebRequestHandler {
 public:
  void SetWebModuleClass(const TComponentClass*) override {}
  const TComponentClass* GetWebModuleClass() const override { return nullptr; }
  void HandleRequest(TWebRequest& aRequest, TWebResponse& aResponse) override {
    aResponse.ContentType = "application/json";
    aResponse.Content = aRequest.Body.empty() ? R"({"result":["hello"]})" : R"({"result":)" + aRequest.Body + "}";
    aResponse.SetCustomHeader("access-control-allow-origin", "*");
    aResponse.SetCustomHeader("X-AppServer-Session", "0771be360389824e62534d257e0d9c03");
    aResponse.SetCustomHeader("access-control-expose-headers", "X-AppServer-Session");
  }
  void FreeWebModules() override {}
};

}  // namespace

int main(int aCount, char** aArguments) {
  if (aCount != 3) {
    std::cerr << "usage: appserver-bench-stub-server PORT THREADS" << std::endl;
    return EXIT_FAILURE;
  }
  try {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    TEchoStubHandler handler;
    THTTPBridgeServer server(handler);
    server.GetBindings().push_back({"127.0.0.1", static_cast<std::uint16_t>(std::stoi(aArguments[1]))});
    server.GetLimits().IoThreads = std::stoul(aArguments[2]);
    server.SetActive(true);
    std::cout << "listening on port " << server.GetListeningPort() << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    return EXIT_SUCCESS;
  } catch (const std::exception& error) {
    std::cerr << "appserver-bench-stub-server: " << error.what() << std::endl;
    return EXIT_FAILURE;
  }
}
