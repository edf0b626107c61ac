#include "framework/Package.Registrar.h"

#include "framework/Catalog.h"

void TCatalogRegistrar::Register(TServerClassDescriptor aDescriptor) {
  std::string name = aDescriptor.ClassName;
  TServerMethodFactory::Instance().Register(name, MakeDescriptorFactory(std::move(aDescriptor)));
  FRegisteredNames.push_back(std::move(name));
}
