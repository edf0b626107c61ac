// A package of the start-up benchmark: one small server class whose name
// carries APPSERVER_BENCH_PACKAGE_INDEX, so that a hundred builds of this
// file are a hundred distinct packages, as a host with many packages meets.
#include <string>

#include "AppServer.Sdk.h"

#define APPSERVER_BENCH_JOIN(aLeft, aRight) aLeft##aRight
#define APPSERVER_BENCH_CLASS(aIndex) APPSERVER_BENCH_JOIN(TStartup, aIndex)
#define APPSERVER_BENCH_TEXT(aIndex) #aIndex
#define APPSERVER_BENCH_NAME(aIndex) "TStartup" APPSERVER_BENCH_TEXT(aIndex)

class APPSERVER_BENCH_CLASS(APPSERVER_BENCH_PACKAGE_INDEX) {
 public:
  std::string Echo(std::string aText) const { return aText; }
  std::int64_t Add(std::int64_t aLeft, std::int64_t aRight) const { return aLeft + aRight; }
};

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  using TStartupClass = APPSERVER_BENCH_CLASS(APPSERVER_BENCH_PACKAGE_INDEX);
  aRegistrar.Register(ServerClass<TStartupClass>(APPSERVER_BENCH_NAME(APPSERVER_BENCH_PACKAGE_INDEX))
                          .Method("Echo", &TStartupClass::Echo, {"text"})
                          .Method("Add", &TStartupClass::Add, {"a", "b"}));
}
