#include "platform/methods/Method.Server.h"

#include "framework/Errors.h"
#include "platform/methods/Server.Class.h"
#include "platform/methods/Session.Manager.h"

TServerClass* TServerMethodProvider::GetClassInfo(std::string_view aName) const {
  auto found = FServerClasses.find(aName);
  return found == FServerClasses.end() ? nullptr : found->second;
}

void TServerMethodProvider::Add(const std::string& aName, TServerClass& aServerClass) {
  // try_emplace leaves an existing entry as it was, so a duplicate name raises without replacing
  // the first class.
  if (!FServerClasses.try_emplace(aName, &aServerClass).second) {
    throw EAppServerError("Server class \"" + aName + "\" is already registered with this method server");
  }
}

void TServerMethodProvider::Remove(const TServerClass& aServerClass) noexcept {
  // Matches by address, not by name, so a server class that was never added, or was refused as a
  // duplicate, removes nothing.
  std::erase_if(FServerClasses, [&](const auto& entry) { return entry.second == &aServerClass; });
}

TMethodServer::TMethodServer() : TMethodServer(TSessionManager::Instance()) {}

void TMethodServer::Start() {
  if (FStarted) throw EAppServerError("The method server is already started");
  FStarted = true;
}

TMethodValue TMethodServer::Call(TSession& aSession, const TServerClassDescriptor& aServerClass,
                                 const TMethodDescriptor& aMethod, std::span<TMethodValue> aArguments) {
  if (!FStarted) throw EAppServerError("Cannot call " + aServerClass.ClassName + "." + aMethod.Name +
                                       ": the method server is not started");
  return aSession.Call(aServerClass, aMethod, aArguments);
}
