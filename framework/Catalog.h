// The process-wide catalog of server classes. Catalog packages register one
// factory per server class when they load and remove them when they unload;
// the method server creates references by name on request threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "contracts/Catalog.Contract.h"
#include "framework/Export.h"
#include "framework/Server.Class.Descriptor.h"

class APPSERVER_FRAMEWORK_API TServerMethodFactory {
 public:
  // Decides what create by name yields: it gets the factory found (nullptr
  // when none), the name asked for and whether it was found, and yields a
  // reference or raises. The default strategy creates through the factory,
  // and raises EServerClassNotFound for a name without registration.
  using TCreationStrategy = std::function<std::shared_ptr<IServerMethods>(
      const IServerMethodFactory* aFactory, std::string_view aName, bool aFound)>;
  using TVisitor = std::function<void(const std::string& aName, const IServerMethodFactory& aFactory)>;

  // The one catalog of the process, shared by the host and every package.
  static TServerMethodFactory& Instance();

  // Safe from many threads at once.
  std::shared_ptr<IServerMethods> CreateByName(std::string_view aName) const;

  // Calls aVisit once per registration, in name order, on a snapshot: the
  // visitor may use the catalog freely.
  void ForEach(const TVisitor& aVisit) const;
  // The registrations now, one per server class.
  std::size_t GetRegistrationCount() const;

  // Raises EAppServerError naming the server class when the name is taken.
  void Register(const std::string& aName, std::shared_ptr<IServerMethodFactory> aFactory);
  // Removes the registration of that name; nothing when there is none.
  void Unregister(std::string_view aName);

  // Replaces the creation strategy; an empty function restores the default.
  void SetCreationStrategy(TCreationStrategy aStrategy);

  TServerMethodFactory(const TServerMethodFactory&) = delete;
  TServerMethodFactory& operator=(const TServerMethodFactory&) = delete;

 private:
  TServerMethodFactory();

  mutable std::shared_mutex FLock;
  std::map<std::string, std::shared_ptr<IServerMethodFactory>, std::less<>> FRegistrations;
  TCreationStrategy FCreationStrategy;
};

// The factory that packages register through the SDK: it wraps a descriptor.
APPSERVER_FRAMEWORK_API std::shared_ptr<IServerMethodFactory> MakeDescriptorFactory(TServerClassDescriptor aDescriptor);
