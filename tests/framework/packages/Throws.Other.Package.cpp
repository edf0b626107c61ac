// A package whose entry point raises something that is no std::exception,
// after it registered a class: loading it must fail naming it, and leave
// nothing of it in the catalog.
#include "sdk/AppServer.Sdk.h"

class TThrowsOther {
 public:
  int Answer() const { return 42; }
};

struct TNotAStandardException {};

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  aRegistrar.Register(ServerClass<TThrowsOther>("TThrowsOther").Method("Answer", &TThrowsOther::Answer));
  throw TNotAStandardException{};
}
