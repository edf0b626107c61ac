// The application server's web module and its server class loader. Each
// pooled module owns a method server, the HTTP method dispatcher serving it,
// the host's own endpoints (AppServer.Host.Endpoints.h) and a loader; before each request the module works out which server class
// the request addresses and registers it on first use, from whatever the
// catalog packages offer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contracts/Catalog.Contract.h"
#include "contracts/Component.h"
#include "contracts/Web.Contract.h"
#include "platform/web/Web.Module.Base.h"

class TMethodServer;
class THTTPMethodDispatcher;
class TServerClass;
struct TServerClassDescriptor;

// Turns server class names into server classes bound to one method server,
// and supplies each with its implementing class from the catalog when the
// server first asks. Owns the server classes it creates and keeps every
// catalog reference it obtained until it goes.
class TServerClassLoader : public TComponent {
 public:
  explicit TServerClassLoader(TMethodServer& aServer);
  // Frees every server class it created, then releases the catalog references.
  ~TServerClassLoader() override;
  TServerClassLoader(const TServerClassLoader&) = delete;
  TServerClassLoader& operator=(const TServerClassLoader&) = delete;

  // A new server class for aServerClass, attached to the server, owned by
  // this loader. Registering it is the caller's task.
  TServerClass& Load(const std::string& aServerClass);
  // Frees a server class this loader created whose registration failed, so
  // that names nobody registered cannot grow the loader request by request.
  void Discard(TServerClass& aServerClass) noexcept;

  std::size_t GetServerClassCount() const { return FServerClasses.size(); }
  std::size_t GetServerMethodsCount() const { return FServerMethods.size(); }

 private:
  struct TEntry {
    std::unique_ptr<TServerClass> ServerClass;
    std::string Name;
  };

  // The get-class event of every server class this loader creates.
  void DoGetClass(TServerClass& aServerClass, const TServerClassDescriptor*& aImplementingClass);

  TMethodServer& FServer;
  // Declared before the server classes, so released after them.
  std::vector<std::shared_ptr<IServerMethods>> FServerMethods;
  std::unordered_map<const TServerClass*, TEntry> FServerClasses;
};

class TAppServerWebDispatcher : public TWebModuleBase {
 public:
  TAppServerWebDispatcher();
  // Frees the loader (and with it every server class) before the server
  // and the HTTP dispatcher go with the owned components.
  ~TAppServerWebDispatcher() override;

  // The first path segment after /appserver/rest/, or empty.
  std::string_view GetRESTClassName(const TWebRequest& aRequest) const;
  // For a tunnel "prepare" of "AppServer.ServerMethod": the fourth
  // parameter up to its first "."; empty otherwise. Raises
  // EMalformedRequest when the body or its "params" is of the wrong kind.
  // Reads the body through the HTTP dispatcher, which keeps the reading for
  // serving the request when the request is being dispatched.
  std::string GetTunnelClassName(const TWebRequest& aRequest);

  TMethodServer& GetServer() { return *FServer; }
  THTTPMethodDispatcher& GetHTTPDispatcher() { return *FHTTPDispatcher; }
  TServerClassLoader& GetServerClassLoader() { return *FServerClassLoader; }

 private:
  void HandleBeforeDispatch(TWebModuleBase& aSender, TWebRequest& aRequest, TWebResponse& aResponse,
                            bool& aHandled);
  // Registers a server class named aName unless the server has one or no
  // catalog package offers one (the call then finds no class). Raises what
  // the loader, the catalog or the registration raise otherwise.
  void RegisterServerClass(std::string_view aName);

  TMethodServer* FServer = nullptr;
  THTTPMethodDispatcher* FHTTPDispatcher = nullptr;
  std::unique_ptr<TServerClassLoader> FServerClassLoader;
  std::string FRESTMarker;    // server context + REST context
  std::string FTunnelMarker;  // server context + "tunnel"
};

// The component class of TAppServerWebDispatcher, handed to every bridge.
extern const TComponentClass* const AppServerWebModuleClass;
