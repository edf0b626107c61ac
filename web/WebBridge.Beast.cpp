#include "web/WebBridge.Beast.h"

#include <string>

#include "contracts/Web.Contract.h"
#include "framework/Errors.h"
#include "platform/methods/Session.Manager.h"

TWebBridge_Beast::TWebBridge_Beast(const TComponentClass* aWebModuleClass, int aPort) {
  if (aPort < 0 || aPort > 65535) {
    throw EAppServerError("Cannot listen on port " + std::to_string(aPort) + ": a TCP port lies between 0 and 65535");
  }
  if (IWebRequestHandler* handler = WebRequestHandler()) handler->SetWebModuleClass(aWebModuleClass);
  FBridge = std::make_unique<THTTPBridgeServer>();
  FBridge->GetBindings().clear();
  FBridge->SetDefaultPort(static_cast<std::uint16_t>(aPort));
  FBridge->SetActive(true);
}

TWebBridge_Beast::~TWebBridge_Beast() {
  if (TSessionManager* sessions = TSessionManager::Current()) sessions->TerminateAllSessions();
  // Refuses new requests and waits for those in flight before freeing any module.
  if (IWebRequestHandler* handler = WebRequestHandler()) handler->FreeWebModules();
  FBridge->SetActive(false);
  FBridge->GetBindings().clear();
  if (IWebRequestHandler* handler = WebRequestHandler()) handler->SetWebModuleClass(nullptr);
  FBridge.reset();
}
