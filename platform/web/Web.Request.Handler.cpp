#include "platform/web/Web.Request.Handler.h"

#include <string>
#include <utility>

#include "framework/Errors.h"
#include "framework/Never.Destroyed.h"
#include "platform/web/Web.Errors.h"

TWebRequestHandler::~TWebRequestHandler() {
  for (TShard& shard : FShards) TLease(shard.Ready.exchange(nullptr));
}

void TWebRequestHandler::SetWebModuleClass(const TComponentClass* aWebModuleClass) {
  std::vector<TLease> outdated;
  {
    std::lock_guard control(FControlLock);
    if (aWebModuleClass != FWebModuleClass.load()) {
      // The class first, then the generation: a request that sees the new
      // generation also sees the new class. Modules of the previous class
      // are not reused.
      FWebModuleClass.store(aWebModuleClass);
      ++FGeneration;
      outdated = TakeIdleModules();
    }
    FStopping.store(false);
  }
}

const TComponentClass* TWebRequestHandler::GetWebModuleClass() const { return FWebModuleClass.load(); }

void TWebRequestHandler::HandleRequest(TWebRequest& aRequest, TWebResponse& aResponse) {
  TLease lease;
  try {
    lease = AcquireModule();
  } catch (const std::exception& error) {
    SetErrorResponse(aResponse, error);
    return;
  }
  if (!lease) {
    SetErrorResponse(aResponse, TErrorKind::Unavailable, "The server is stopping; try again later");
    return;
  }
  lease->Module->Dispatch(aRequest, aResponse);
  ReleaseModule(std::move(lease));
}

TWebRequestHandler::TShard& TWebRequestHandler::ShardOfThisThread() {
  static std::atomic<std::size_t> nextShard{0};
  thread_local const std::size_t shard = nextShard.fetch_add(1) % ShardCount;
  return FShards[shard];
}

TWebRequestHandler::TLease TWebRequestHandler::AcquireModule() {
  // The generation first, then the stop and the class: a request that
  // passes while FreeWebModules runs gets a module of the old generation,
  // which its release frees.
  const std::uint64_t generation = FGeneration.load();
  const TComponentClass* moduleClass = FWebModuleClass.load();
  if (FStopping.load() || moduleClass == nullptr) return {};
  std::vector<TLease> stale;
  TShard& shard = ShardOfThisThread();
  if (TLease ready{shard.Ready.exchange(nullptr)}) {
    if (ready->Generation == generation) return ready;
    stale.push_back(std::move(ready));
  }
  {
    std::lock_guard lock(shard.Lock);
    while (!shard.Idle.empty()) {
      TLease lease = std::move(shard.Idle.back());
      shard.Idle.pop_back();
      if (lease->Generation == generation) return lease;
      stale.push_back(std::move(lease));
    }
  }
  FModuleCount -= stale.size();
  stale.clear();
  // A new module: it builds a whole method server, so no lock is held.
  ++FModuleCount;
  try {
    std::unique_ptr<TComponent> component = moduleClass->Create();
    auto* webModule = dynamic_cast<TWebModuleBase*>(component.get());
    if (webModule == nullptr) {
      throw EAppServerError("Cannot serve requests with \"" + std::string(moduleClass->ClassName) +
                            "\": it is not a web module class");
    }
    std::unique_ptr<TWebModuleBase> module(webModule);
    component.release();
    return std::make_unique<TPooledModule>(TPooledModule{std::move(module), generation});
  } catch (...) {
    --FModuleCount;
    throw;
  }
}

bool TWebRequestHandler::IsReusable(const TPooledModule& aModule) const {
  return aModule.Generation == FGeneration.load() && !FStopping.load();
}

void TWebRequestHandler::ReleaseModule(TLease aLease) {
  TShard& shard = ShardOfThisThread();
  if (IsReusable(*aLease)) {
    const std::uint64_t generation = aLease->Generation;
    TPooledModule* none = nullptr;
    if (shard.Ready.compare_exchange_strong(none, aLease.get())) {
      aLease.release();
      // A FreeWebModules or a new class bumps the generation before it
      // empties the shards: unchanged, it empties this one after the module
      // went in; changed, it may have passed already, so whatever is in the
      // slot now is freed here.
      if (FGeneration.load() == generation) return;
      aLease.reset(shard.Ready.exchange(nullptr));
    } else {
      std::lock_guard lock(shard.Lock);
      // Checked again under the shard's lock: a FreeWebModules that bumped
      // the generation takes the shard's modules only after this push, or
      // this request sees the new generation and frees its module itself.
      if (IsReusable(*aLease)) shard.Idle.push_back(std::move(aLease));
    }
  }
  if (aLease) {
    aLease.reset();
    --FModuleCount;
  }
}

std::vector<TWebRequestHandler::TLease> TWebRequestHandler::TakeIdleModules() {
  std::vector<TLease> taken;
  for (TShard& shard : FShards) {
    if (TLease ready{shard.Ready.exchange(nullptr)}) taken.push_back(std::move(ready));
    std::lock_guard lock(shard.Lock);
    for (TLease& lease : shard.Idle) taken.push_back(std::move(lease));
    shard.Idle.clear();
  }
  FModuleCount -= taken.size();
  return taken;
}

void TWebRequestHandler::FreeWebModules() {
  std::vector<TLease> freed;
  {
    std::lock_guard control(FControlLock);
    FStopping.store(true);
    ++FGeneration;
    freed = TakeIdleModules();
  }
  // Outside the lock: freeing a module frees its server classes.
  freed.clear();
}

std::size_t TWebRequestHandler::GetModuleCount() const { return FModuleCount.load(); }

TWebRequestHandler& WebRequestHandlerInstance() {
  // Pooled modules hold catalog references.
  static TNeverDestroyed<TWebRequestHandler> handler;
  return handler.Value;
}

IWebRequestHandler* WebRequestHandler() { return &WebRequestHandlerInstance(); }
