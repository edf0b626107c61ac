// The Orders package: TOrders keeps a list of items per instance, and so per
// client session.
#include <string>
#include <vector>

#include "AppServer.Sdk.h"

class TOrders {
 public:
  void Add(std::string aItem) { FItems.push_back(std::move(aItem)); }

  boost::json::value List() const {
    boost::json::array items;
    for (const auto& item : FItems) items.emplace_back(item);
    return items;
  }

  std::int64_t Count() const { return static_cast<std::int64_t>(FItems.size()); }

 private:
  std::vector<std::string> FItems;
};

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  aRegistrar.Register(ServerClass<TOrders>("TOrders")
                          .Method("Add", &TOrders::Add, {"item"})
                          .Method("List", &TOrders::List)
                          .Method("Count", &TOrders::Count));
}
