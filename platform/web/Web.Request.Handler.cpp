#include "platform/web/Web.Request.Handler.h"

#include <string>
#include <utility>

#include "framework/Errors.h"
#include "platform/http/HTTP.Error.Response.h"
#include "platform/web/Web.Errors.h"

TWebRequestHandler::~TWebRequestHandler() = default;

void TWebRequestHandler::SetWebModuleClass(const TComponentClass* aWebModuleClass) {
  std::vector<std::unique_ptr<TWebModuleBase>> outdated;
  {
    std::lock_guard lock(FLock);
    if (aWebModuleClass != FWebModuleClass) {
      // Modules of the previous class are not reused.
      ++FGeneration;
      outdated.swap(FIdleModules);
      FModuleCount -= outdated.size();
      FWebModuleClass = aWebModuleClass;
    }
    FStopping = false;
  }
}

const TComponentClass* TWebRequestHandler::GetWebModuleClass() const {
  std::lock_guard lock(FLock);
  return FWebModuleClass;
}

void TWebRequestHandler::HandleRequest(TWebRequest& aRequest, TWebResponse& aResponse) {
  std::uint64_t generation = 0;
  std::unique_ptr<TWebModuleBase> module;
  try {
    module = AcquireModule(generation);
  } catch (const std::exception& error) {
    SetErrorResponse(aResponse, error);
    return;
  }
  if (!module) {
    SetErrorResponse(aResponse, THTTPProtocolError::ServerStopping, "The server is stopping; try again later");
    return;
  }
  module->Dispatch(aRequest, aResponse);
  ReleaseModule(std::move(module), generation);
}

std::unique_ptr<TWebModuleBase> TWebRequestHandler::AcquireModule(std::uint64_t& aGeneration) {
  const TComponentClass* moduleClass = nullptr;
  {
    std::lock_guard lock(FLock);
    if (FStopping || FWebModuleClass == nullptr) return nullptr;
    ++FInFlight;
    aGeneration = FGeneration;
    if (!FIdleModules.empty()) {
      auto module = std::move(FIdleModules.back());
      FIdleModules.pop_back();
      return module;
    }
    moduleClass = FWebModuleClass;
    ++FModuleCount;
  }
  // Created unlocked: a module builds a whole method server.
  std::unique_ptr<TWebModuleBase> module;
  try {
    std::unique_ptr<TComponent> component = moduleClass->Create();
    if (auto* webModule = dynamic_cast<TWebModuleBase*>(component.get())) {
      component.release();
      module.reset(webModule);
    } else {
      throw EAppServerError("Cannot serve requests with \"" + std::string(moduleClass->ClassName) +
                            "\": it is not a web module class");
    }
  } catch (...) {
    std::lock_guard lock(FLock);
    --FInFlight;
    --FModuleCount;
    FIdle.notify_all();
    throw;
  }
  return module;
}

void TWebRequestHandler::ReleaseModule(std::unique_ptr<TWebModuleBase> aModule, std::uint64_t aGeneration) {
  std::unique_ptr<TWebModuleBase> freed;
  {
    std::lock_guard lock(FLock);
    --FInFlight;
    if (aGeneration == FGeneration && !FStopping) {
      FIdleModules.push_back(std::move(aModule));
    } else {
      --FModuleCount;
      freed = std::move(aModule);
    }
    FIdle.notify_all();
  }
}

void TWebRequestHandler::FreeWebModules() {
  std::vector<std::unique_ptr<TWebModuleBase>> freed;
  {
    std::unique_lock lock(FLock);
    FStopping = true;
    FIdle.wait_for(lock, FDrainDeadline, [this] { return FInFlight == 0; });
    ++FGeneration;
    freed.swap(FIdleModules);
    FModuleCount -= freed.size();
  }
  // Oldest first, outside the lock: freeing a module frees its server classes.
  for (auto& module : freed) module.reset();
}

void TWebRequestHandler::SetDrainDeadline(std::chrono::milliseconds aDeadline) {
  std::lock_guard lock(FLock);
  FDrainDeadline = aDeadline;
}

std::size_t TWebRequestHandler::GetModuleCount() const {
  std::lock_guard lock(FLock);
  return FModuleCount;
}

TWebRequestHandler& WebRequestHandlerInstance() {
  // Never destroyed: pooled modules hold catalog references whose code lives
  // in catalog packages, which may be unloaded before static destruction.
  union TImmortal {
    TWebRequestHandler Handler;
    TImmortal() : Handler() {}
    ~TImmortal() {}
  };
  static TImmortal immortal;
  return immortal.Handler;
}

IWebRequestHandler* WebRequestHandler() { return &WebRequestHandlerInstance(); }
