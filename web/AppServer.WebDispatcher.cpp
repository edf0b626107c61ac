#include "web/AppServer.WebDispatcher.h"

#include <memory>

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "platform/methods/HTTP.Method.Dispatcher.h"
#include "platform/methods/HTTP.Method.Tunnel.h"
#include "platform/methods/Method.Server.h"
#include "platform/methods/Server.Class.h"
#include "platform/methods/Server.Method.Provider.Helper.h"
#include "platform/web/Web.Cross.Origin.Policy.h"
#include "web/AppServer.Host.Endpoints.h"

TServerClassLoader::TServerClassLoader(TMethodServer& aServer) : FServer(aServer) {}

TServerClassLoader::~TServerClassLoader() {
  // The server classes go first; the catalog references after them.
  FServerClasses.clear();
}

TServerClass& TServerClassLoader::Load(const std::string& aServerClass) {
  auto serverClass = std::make_unique<TServerClass>();
  serverClass->SetServer(&FServer);
  serverClass->SetOnGetClass([this](TServerClass& aClass, const TServerClassDescriptor*& aImplementingClass) {
    DoGetClass(aClass, aImplementingClass);
  });
  TServerClass& result = *serverClass;
  FServerClasses.emplace(&result, TEntry{std::move(serverClass), aServerClass});
  return result;
}

void TServerClassLoader::Discard(TServerClass& aServerClass) noexcept { FServerClasses.erase(&aServerClass); }

void TServerClassLoader::DoGetClass(TServerClass& aServerClass, const TServerClassDescriptor*& aImplementingClass) {
  auto found = FServerClasses.find(&aServerClass);
  if (found == FServerClasses.end()) return;
  std::shared_ptr<IServerMethods> serverMethods = TServerMethodFactory::Instance().CreateByName(found->second.Name);
  if (!serverMethods) return;
  FServerMethods.push_back(serverMethods);
  aImplementingClass = &serverMethods->GetImplementingClass();
}

TAppServerWebDispatcher::TAppServerWebDispatcher() {
  SetBeforeDispatch([this](TWebModuleBase& aSender, TWebRequest& aRequest, TWebResponse& aResponse, bool& aHandled) {
    HandleBeforeDispatch(aSender, aRequest, aResponse, aHandled);
  });
  FServer = &CreateComponent<TMethodServer>();
  FHTTPDispatcher = &CreateComponent<THTTPMethodDispatcher>();
  FHTTPDispatcher->SetServer(FServer);
  // Preflights never allow credentials: every addressed response allows any origin.
  FHTTPDispatcher->GetCorsSettings().AllowCredentials = false;
  // Offered what the HTTP dispatcher declines (its paths and these never
  // meet), so that the dispatcher ends every request it began.
  CreateComponent<THostEndpoints>();
  FServer->Start();
  FServerClassLoader = std::make_unique<TServerClassLoader>(*FServer);
  FRESTMarker = FHTTPDispatcher->GetServerContext() + FHTTPDispatcher->GetRESTContext();
  FTunnelMarker = FHTTPDispatcher->GetServerContext() + std::string(TunnelPath);
}

TAppServerWebDispatcher::~TAppServerWebDispatcher() { FServerClassLoader.reset(); }

std::string_view TAppServerWebDispatcher::GetRESTClassName(const TWebRequest& aRequest) const {
  return ServerClassNameInPath(aRequest.PathInfo, FRESTMarker);
}

std::string TAppServerWebDispatcher::GetTunnelClassName(const TWebRequest& aRequest) {
  if (std::string_view(aRequest.PathInfo).find(FTunnelMarker) == std::string_view::npos) return {};
  return PreparedClassOf(*FHTTPDispatcher->ReadTunnelCall(aRequest));
}

void TAppServerWebDispatcher::HandleBeforeDispatch(TWebModuleBase&, TWebRequest& aRequest, TWebResponse&, bool&) {
  // The HTTP dispatcher serves the request from the tunnel body as read
  // here and then ends the request; a request that fails here ends at once.
  FHTTPDispatcher->BeginRequest(aRequest);
  try {
    std::string tunnelName;
    std::string_view name = GetRESTClassName(aRequest);
    if (name.empty()) {
      tunnelName = GetTunnelClassName(aRequest);
      name = tunnelName;
    }
    // The server's cross-origin policy lets any origin read the answer.
    if (!name.empty()) RegisterServerClass(name);
  } catch (...) {
    FHTTPDispatcher->EndRequest();
    throw;
  }
}

void TAppServerWebDispatcher::RegisterServerClass(std::string_view aName) {
  TServerMethodProvider& provider = FServer->GetMethodProvider();
  if (provider.GetClassInfo(aName) != nullptr) return;
  TServerClass& serverClass = FServerClassLoader->Load(std::string(aName));
  try {
    TServerMethodProviderHelper::AddServerClass(provider, serverClass);
  } catch (const EServerClassNotFound&) {
    // Adding asks for the implementing class at once, and no package offers
    // one: nothing is registered, which is no failure of this step. The HTTP
    // dispatcher answers the call with 404, which the cross-origin policy
    // lets a page on another origin read.
    FServerClassLoader->Discard(serverClass);
  } catch (...) {
    FServerClassLoader->Discard(serverClass);
    throw;
  }
}

namespace {
constexpr TComponentClass AppServerWebDispatcherClass =
    ComponentClassOf<TAppServerWebDispatcher>("TAppServerWebDispatcher");
}  // namespace

const TComponentClass* const AppServerWebModuleClass = &AppServerWebDispatcherClass;
