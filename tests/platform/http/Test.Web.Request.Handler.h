// The web request handler that the HTTP server tests hand to the server in
// place of the web request layer. Its answers depend on the path:
//   /echo...   200, the request described as JSON (method, path, query,
//              headers, body, client)
//   /body      200, the raw body back, text/plain
//   /block     waits until the test opens the gate, then 200 "released"
//   /status/N  status N with an empty body
//   /bytes/N   200 with a body of N bytes, text/plain or the type that the
//              query names (percent-decoded)
//   /json/N    200 with a JSON body of N bytes (N >= 4), a string of
//              numbered records
//   /header    200 with a custom header whose value is the query (percent-decoded)
//   /named-header/N  200 with a text/plain body of N bytes and the header
//              that the query names, "Name=value" (percent-decoded)
//   /throw     raises, which the handler contract forbids
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "contracts/Cross.Origin.Contract.h"
#include "contracts/Web.Contract.h"

class TTestWebRequestHandler final : public IWebRequestHandler {
 public:
  void SetWebModuleClass(const TComponentClass* aWebModuleClass) override { FClass = aWebModuleClass; }
  const TComponentClass* GetWebModuleClass() const override { return FClass; }
  void HandleRequest(TWebRequest& aRequest, TWebResponse& aResponse) override;
  void FreeWebModules() override {}

  // Closes the gate that /block waits on; requests arriving later wait.
  void CloseGate();
  // Opens the gate: every waiting /block request goes on.
  void OpenGate();
  // /block requests waiting at the gate now.
  std::size_t GetWaiting() const;
  // Requests handled so far, whatever their path.
  std::size_t GetHandled() const { return FHandled.load(); }

 private:
  const TComponentClass* FClass = nullptr;
  mutable std::mutex FGateMutex;
  std::condition_variable FGateChanged;
  bool FGateOpen = true;
  std::size_t FWaiting = 0;
  std::atomic<std::size_t> FHandled{0};
};

// The cross-origin policy that the HTTP server tests hand to the server:
// it marks each answer in x-cross-origin with how the server applied it,
// "answer" for the handler's and "own <path>" for the server's own ("own, no path" when it is unknown; a
// second application adds a second mark), so that a test sees that each
// answer is given to the policy once, and with which path.
class TTestCrossOriginPolicy final : public ICrossOriginPolicy {
 public:
  void ApplyToAnswer(const TWebRequest&, TWebResponse& aResponse) const override { Mark(aResponse, "answer"); }
  void ApplyToOwnAnswer(std::string_view aPath, TWebResponse& aResponse) const override {
    Mark(aResponse, aPath.empty() ? std::string("own, no path") : "own " + std::string(aPath));
  }

 private:
  static void Mark(TWebResponse& aResponse, const std::string& aMark) {
    for (auto& [name, value] : aResponse.CustomHeaders) {
      if (name == "x-cross-origin") {
        value += "; " + aMark;
        return;
      }
    }
    aResponse.CustomHeaders.emplace_back("x-cross-origin", aMark);
  }
};
