// The method server of one web module: its method provider, which finds the
// module's registered server classes by name, and the call of a server method
// on a session's instance. Used by one module, so by one request at a time.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "contracts/Component.h"
#include "framework/Server.Class.Descriptor.h"

class TServerClass;
class TSession;
class TSessionManager;

class TServerMethodProvider {
 public:
  // The registered server class of that name (compared exactly), or nullptr.
  TServerClass* GetClassInfo(std::string_view aName) const;

 private:
  friend struct TServerMethodProviderHelper;
  friend class TServerClass;

  struct THash {
    using is_transparent = void;
    std::size_t operator()(std::string_view aName) const noexcept { return std::hash<std::string_view>{}(aName); }
  };

  void Add(const std::string& aName, TServerClass& aServerClass);
  void Remove(const TServerClass& aServerClass) noexcept;

  std::unordered_map<std::string, TServerClass*, THash, std::equal_to<>> FServerClasses;
};

class TMethodServer : public TComponent {
 public:
  // Serves calls in the sessions of the process-wide session manager.
  TMethodServer();
  explicit TMethodServer(TSessionManager& aSessions) : FSessions(aSessions) {}

  TServerMethodProvider& GetMethodProvider() { return FMethodProvider; }
  const TServerMethodProvider& GetMethodProvider() const { return FMethodProvider; }
  // The manager of the sessions that the server's calls run in.
  TSessionManager& GetSessions() const { return FSessions; }

  // A server serves calls only once started; starting twice raises.
  void Start();
  bool GetStarted() const { return FStarted; }

  // Calls aMethod of aServerClass (an implementing class) on aSession's
  // instance of it, created on first use; calls on one instance are
  // serialised. Raises EAppServerError before Start, EArgumentError for
  // wrong arguments, and passes on what the method raises.
  TMethodValue Call(TSession& aSession, const TServerClassDescriptor& aServerClass, const TMethodDescriptor& aMethod,
                    std::span<TMethodValue> aArguments);

 private:
  TServerMethodProvider FMethodProvider;
  TSessionManager& FSessions;
  bool FStarted = false;
};
