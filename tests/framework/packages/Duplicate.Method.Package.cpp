// A package whose server class describes two methods under one name, so that
// a client could never reach the second.
#include "sdk/AppServer.Sdk.h"

class TTwice {
 public:
  int One() const { return 1; }
  int Two() const { return 2; }
};

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  aRegistrar.Register(ServerClass<TTwice>("TTwice").Method("Answer", &TTwice::One).Method("Answer", &TTwice::Two));
}
