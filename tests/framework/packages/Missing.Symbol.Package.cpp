// A package that needs a function nobody provides: binding it now fails.
#include "sdk/AppServer.Sdk.h"

extern "C" int AppServerTestFunctionThatDoesNotExist();

class TMissing {
 public:
  int Call() const { return AppServerTestFunctionThatDoesNotExist(); }
};

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  aRegistrar.Register(ServerClass<TMissing>("TMissing").Method("Call", &TMissing::Call));
}
