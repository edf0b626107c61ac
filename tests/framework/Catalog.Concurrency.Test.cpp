/*
 * Has 16 threads create server methods by name at once, each mixing successful lookups with
 * failing ones, and counts both outcomes. Registration comes before the threads start and removal
 * after they end, so the catalog's contents stay fixed meanwhile.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "sdk/AppServer.Sdk.h"

namespace {

class TConcurrent {
 public:
  int Value() const { return 7; }
};

TEST(CatalogConcurrencyTest, ManyThreadsCreateByNameAtOnce) {
  auto& catalog = TServerMethodFactory::Instance();
  catalog.Register("TConcurrent",
                   MakeDescriptorFactory(ServerClass<TConcurrent>("TConcurrent").Method("Value", &TConcurrent::Value)));
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  std::vector<std::jthread> threads;
  for (int thread = 0; thread < 16; ++thread) {
    threads.emplace_back([&] {
      for (int call = 0; call < 2000; ++call) {
        auto methods = catalog.CreateByName("TConcurrent");
        auto instance = methods->GetImplementingClass().CreateInstance();
        if (methods->GetImplementingClass().Methods[0].Invoke(instance.get(), {}) == TMethodValue(7)) ++created;
        try {
          catalog.CreateByName("TNotThere");
        } catch (const EServerClassNotFound&) {
          ++refused;
        }
      }
    });
  }
  // Destroying a jthread joins it, so the counters are final and no lookup is under way when the
  // class is unregistered.
  threads.clear();
  catalog.Unregister("TConcurrent");
  // Each of the 32000 rounds must add one to both counters.
  EXPECT_EQ(created, 16 * 2000);
  EXPECT_EQ(refused, 16 * 2000);
}

}  // namespace
