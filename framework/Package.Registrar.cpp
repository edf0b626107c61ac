#include "framework/Package.Registrar.h"

#include <set>
#include <string_view>

#include "framework/Catalog.h"
#include "framework/Errors.h"

namespace {

// Clients name a method exactly, so of two with one name only the first
// could ever be called.
void RefuseRepeatedMethodNames(const TServerClassDescriptor& aDescriptor) {
  std::set<std::string_view> names;
  for (const auto& method : aDescriptor.Methods) {
    if (!names.insert(method.Name).second) {
      throw EAppServerError("server class \"" + aDescriptor.ClassName + "\" registers the method \"" + method.Name +
                            "\" twice, and clients could only ever call the first; give each method a name of its own");
    }
  }
}

}  // namespace

void TCatalogRegistrar::Register(TServerClassDescriptor aDescriptor) {
  RefuseRepeatedMethodNames(aDescriptor);
  std::string name = aDescriptor.ClassName;
  TServerMethodFactory::Instance().Register(name, MakeDescriptorFactory(std::move(aDescriptor)));
  FRegisteredNames.push_back(std::move(name));
}
