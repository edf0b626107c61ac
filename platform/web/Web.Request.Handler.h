// The process-wide web request handler behind WebRequestHandler(): a pool of
// web modules of the configured class, created on demand and reused, each
// serving one request at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "contracts/Web.Contract.h"
#include "platform/web/Web.Module.Base.h"

class TWebRequestHandler final : public IWebRequestHandler {
 public:
  TWebRequestHandler() = default;
  ~TWebRequestHandler() override;

  // Also ends a stop begun by FreeWebModules: requests are served again.
  void SetWebModuleClass(const TComponentClass* aWebModuleClass) override;
  const TComponentClass* GetWebModuleClass() const override;
  // 503 while no module class is set or while the modules are being freed.
  void HandleRequest(TWebRequest& aRequest, TWebResponse& aResponse) override;
  // Refuses new requests with 503 and waits up to the drain deadline for the
  // requests in flight. Then frees every idle module; a module still serving
  // when the deadline passes is freed by its request as soon as it finishes,
  // never under it.
  void FreeWebModules() override;

  // How long FreeWebModules waits for requests in flight (default 10 s).
  void SetDrainDeadline(std::chrono::milliseconds aDeadline);
  // Modules in the pool, idle or serving.
  std::size_t GetModuleCount() const;

 private:
  std::unique_ptr<TWebModuleBase> AcquireModule(std::uint64_t& aGeneration);
  void ReleaseModule(std::unique_ptr<TWebModuleBase> aModule, std::uint64_t aGeneration);

  mutable std::mutex FLock;
  std::condition_variable FIdle;
  const TComponentClass* FWebModuleClass = nullptr;
  bool FStopping = false;
  // Bumped by FreeWebModules: modules of an older generation are freed when
  // their request ends instead of going back to the pool.
  std::uint64_t FGeneration = 0;
  std::size_t FInFlight = 0;
  std::size_t FModuleCount = 0;
  std::chrono::milliseconds FDrainDeadline = std::chrono::seconds(10);
  std::vector<std::unique_ptr<TWebModuleBase>> FIdleModules;
};

// The process-wide handler as its concrete class, for settings the contract
// does not carry. Same object as WebRequestHandler().
TWebRequestHandler& WebRequestHandlerInstance();
