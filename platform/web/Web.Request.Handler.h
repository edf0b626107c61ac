// The process-wide web request handler behind WebRequestHandler(): a pool of
// web modules of the configured class, created on demand and reused, each
// serving one request at a time.
#pragma once

#include <array>
#include <atomic>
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
  // 503 while no module class is set or after FreeWebModules.
  void HandleRequest(TWebRequest& aRequest, TWebResponse& aResponse) override;
  // Refuses new requests with 503 and frees every idle module at once; a
  // module still serving is freed by its request as soon as that finishes,
  // never under it. Waits for nothing: the server in front gives the
  // requests in flight their grace before it frees the modules.
  void FreeWebModules() override;

  // Modules in the pool, idle or serving.
  std::size_t GetModuleCount() const;

 private:
  // Idle modules are kept in shards, one per request thread where there are
  // few enough threads, so that no thread ever waits on another to get one.
  // A module with the generation it was created in.
  struct TPooledModule {
    std::unique_ptr<TWebModuleBase> Module;
    std::uint64_t Generation = 0;
  };
  using TLease = std::unique_ptr<TPooledModule>;
  struct alignas(64) TShard {
    // The module the shard's thread gave back last, which its next request
    // takes again without a lock; the others wait under the lock.
    std::atomic<TPooledModule*> Ready{nullptr};
    std::mutex Lock;
    std::vector<TLease> Idle;
  };
  static constexpr std::size_t ShardCount = 16;

  TLease AcquireModule();
  void ReleaseModule(TLease aLease);
  // Whether aModule may go back to the pool: of this generation, not stopping.
  bool IsReusable(const TPooledModule& aModule) const;
  // Takes every idle module out of the pool; the caller frees them.
  std::vector<TLease> TakeIdleModules();
  TShard& ShardOfThisThread();

  std::array<TShard, ShardCount> FShards;
  std::atomic<const TComponentClass*> FWebModuleClass{nullptr};
  std::atomic<bool> FStopping{false};
  // Bumped when the module class changes and by FreeWebModules: modules of
  // an older generation are freed when their request ends instead of going
  // back to the pool.
  std::atomic<std::uint64_t> FGeneration{0};
  std::atomic<std::size_t> FModuleCount{0};
  // Serialises SetWebModuleClass and FreeWebModules.
  std::mutex FControlLock;
};

// The process-wide handler as its concrete class, for settings the contract
// does not carry. Same object as WebRequestHandler().
TWebRequestHandler& WebRequestHandlerInstance();
