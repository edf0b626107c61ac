// Creating the one service module that a platform's service application
// runs, with the same refusals on every platform.
#pragma once

#include <memory>

#include "contracts/Component.h"

// A new instance of aServiceModuleClass. Raises EAppServerError when the
// class is missing, when it makes no TServiceModule, or when aOneExists
// says the application already has its module.
std::unique_ptr<TComponent> CreateServiceModule(const TComponentClass* aServiceModuleClass, bool aOneExists);
