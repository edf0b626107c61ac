// A package whose entry point fails with a std::exception of its own.
#include <stdexcept>

#include "sdk/AppServer.Sdk.h"

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  static_cast<void>(aRegistrar);
  throw std::runtime_error("the package's settings are missing");
}
