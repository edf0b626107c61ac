// A package whose second server class takes a name the Echo package owns.
#include "sdk/AppServer.Sdk.h"

class TFirst {
 public:
  int One() const { return 1; }
};

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  aRegistrar.Register(ServerClass<TFirst>("TDuplicateFirst").Method("One", &TFirst::One));
  aRegistrar.Register(ServerClass<TFirst>("TEcho").Method("One", &TFirst::One));
}
