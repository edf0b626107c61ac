/*
 * Maps server class names to factories under a reader-writer lock and turns a name into a new
 * reference through a replaceable strategy. CreateByName and ForEach copy what they need under a
 * shared lock and call out only once it is released; Register, Unregister and SetCreationStrategy
 * take the lock exclusively. The factory built here owns a descriptor, and each reference it
 * creates owns a share of that factory, so the descriptor outlives its registration while a
 * reference is held.
 */
#include "framework/Catalog.h"

#include <mutex>
#include <vector>

#include "framework/Errors.h"

namespace {

class TDescriptorServerMethods final : public IServerMethods {
 public:
  explicit TDescriptorServerMethods(std::shared_ptr<const IServerMethodFactory> aFactory)
      : FFactory(std::move(aFactory)) {}
  const std::string& GetServerClassName() const override { return FFactory->GetDescriptor().ClassName; }
  const TServerClassDescriptor& GetImplementingClass() const override { return FFactory->GetDescriptor(); }

 private:
  // Both getters return references into the factory's descriptor, so this share must last as long
  // as the object, even after Unregister drops the catalog's pointer.
  std::shared_ptr<const IServerMethodFactory> FFactory;
};

class TDescriptorFactory final : public IServerMethodFactory,
                                 public std::enable_shared_from_this<TDescriptorFactory> {
 public:
  explicit TDescriptorFactory(TServerClassDescriptor aDescriptor) : FDescriptor(std::move(aDescriptor)) {}
  const TServerClassDescriptor& GetDescriptor() const override { return FDescriptor; }
  std::shared_ptr<IServerMethods> CreateServerMethods() const override {
    // shared_from_this works only when a shared_ptr already owns the factory, as
    // MakeDescriptorFactory ensures; on a bare object it raises std::bad_weak_ptr.
    return std::make_shared<TDescriptorServerMethods>(shared_from_this());
  }

 private:
  TServerClassDescriptor FDescriptor;
};

std::shared_ptr<IServerMethods> DefaultCreationStrategy(const IServerMethodFactory* aFactory, std::string_view aName,
                                                        bool aFound) {
  if (!aFound || aFactory == nullptr) {
    throw EServerClassNotFound("No server class named \"" + std::string(aName) + "\" is registered");
  }
  return aFactory->CreateServerMethods();
}

}  // namespace

std::shared_ptr<IServerMethodFactory> MakeDescriptorFactory(TServerClassDescriptor aDescriptor) {
  return std::make_shared<TDescriptorFactory>(std::move(aDescriptor));
}

TServerMethodFactory::TServerMethodFactory() : FCreationStrategy(DefaultCreationStrategy) {}

TServerMethodFactory& TServerMethodFactory::Instance() {
  static TServerMethodFactory instance;
  return instance;
}

std::shared_ptr<IServerMethods> TServerMethodFactory::CreateByName(std::string_view aName) const {
  // Owning copy, not a raw pointer: another thread may unregister the name while the strategy is
  // still using the factory.
  std::shared_ptr<IServerMethodFactory> factory;
  TCreationStrategy strategy;
  {
    std::shared_lock lock(FLock);
    auto found = FRegistrations.find(aName);
    if (found != FRegistrations.end()) factory = found->second;
    strategy = FCreationStrategy;
  }
  // The strategy runs unlocked: it may take long or use the catalog itself.
  return strategy(factory.get(), aName, factory != nullptr);
}

void TServerMethodFactory::ForEach(const TVisitor& aVisit) const {
  // Holds shares of the factories, so one unregistered during the walk is still visited and stays
  // valid until the walk ends.
  std::vector<std::pair<std::string, std::shared_ptr<IServerMethodFactory>>> snapshot;
  {
    std::shared_lock lock(FLock);
    snapshot.assign(FRegistrations.begin(), FRegistrations.end());
  }
  for (const auto& [name, factory] : snapshot) aVisit(name, *factory);
}

std::size_t TServerMethodFactory::GetRegistrationCount() const {
  std::shared_lock lock(FLock);
  return FRegistrations.size();
}

void TServerMethodFactory::Register(const std::string& aName, std::shared_ptr<IServerMethodFactory> aFactory) {
  if (aName.empty()) throw EAppServerError("A server class needs a name to be registered");
  if (!aFactory) throw EAppServerError("Server class \"" + aName + "\" cannot be registered without a factory");
  std::unique_lock lock(FLock);
  // try_emplace leaves an existing entry alone, so on a duplicate name the first factory stays
  // registered and the second caller gets the error.
  if (!FRegistrations.try_emplace(aName, std::move(aFactory)).second) {
    throw EAppServerError("Server class \"" + aName + "\" is already registered");
  }
}

void TServerMethodFactory::Unregister(std::string_view aName) {
  std::unique_lock lock(FLock);
  auto found = FRegistrations.find(aName);
  if (found != FRegistrations.end()) FRegistrations.erase(found);
}

void TServerMethodFactory::SetCreationStrategy(TCreationStrategy aStrategy) {
  std::unique_lock lock(FLock);
  FCreationStrategy = aStrategy ? std::move(aStrategy) : TCreationStrategy(DefaultCreationStrategy);
}
