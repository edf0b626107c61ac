// A package built against a framework ABI that the host does not have.
#include "sdk/AppServer.Sdk.h"

class TWrongAbi {
 public:
  int Answer() const { return 42; }
};

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  aRegistrar.Register(ServerClass<TWrongAbi>("TWrongAbi").Method("Answer", &TWrongAbi::Answer));
}
