// The Inventory package: TInventory counts the stock of one session's items.
// It is built against the installed SDK alone, to show that its include
// directory and library are all a package needs.
#include <map>
#include <stdexcept>
#include <string>

#include "AppServer.Sdk.h"

class TInventory {
 public:
  std::int64_t Add(std::string aItem, std::int64_t aCount) {
    if (aCount <= 0) throw std::invalid_argument("Add takes a count above 0, not " + std::to_string(aCount));
    return FStock[aItem] += aCount;
  }

  std::int64_t Count(std::string aItem) const {
    const auto found = FStock.find(aItem);
    return found == FStock.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, std::int64_t> FStock;
};

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  aRegistrar.Register(ServerClass<TInventory>("TInventory")
                          .Method("Add", &TInventory::Add, {"item", "count"})
                          .Method("Count", &TInventory::Count, {"item"}));
}
