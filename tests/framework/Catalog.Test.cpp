#include <gtest/gtest.h>

#include <set>
#include <string>

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "sdk/AppServer.Sdk.h"
#include "tests/support/Expect.Raises.h"

namespace {

class TCounter {
 public:
  // Keeps state in the instance, so successive results tell whether calls reached the same object.
  int Next() { return ++FValue; }

 private:
  int FValue = 0;
};

// Registers server classes under test names and removes them afterwards, so
// that the process-wide catalog is left as it was found.
class CatalogTest : public ::testing::Test {
 protected:
  void RegisterCounter(const std::string& aName) {
    TServerClassDescriptor descriptor = ServerClass<TCounter>(aName).Method("Next", &TCounter::Next);
    TServerMethodFactory::Instance().Register(aName, MakeDescriptorFactory(std::move(descriptor)));
    // Reached only if Register did not raise, so a refused duplicate is not noted a second time.
    FNames.push_back(aName);
  }
  void TearDown() override {
    // A test may already have removed a name itself; unregistering an absent name raises nothing.
    for (const auto& name : FNames) TServerMethodFactory::Instance().Unregister(name);
    // An empty strategy clears the one a test has set, which refers to that test's local variables
    // and must not be called later.
    TServerMethodFactory::Instance().SetCreationStrategy({});
  }
  std::vector<std::string> FNames;
};

TEST_F(CatalogTest, CreateByNameYieldsTheRegisteredClass) {
  RegisterCounter("TCatalogTestCounter");
  auto methods = TServerMethodFactory::Instance().CreateByName("TCatalogTestCounter");
  ASSERT_TRUE(methods);
  EXPECT_EQ(methods->GetServerClassName(), "TCatalogTestCounter");
  const TServerClassDescriptor& implementing = methods->GetImplementingClass();
  ASSERT_NE(implementing.FindMethod("Next"), nullptr);
  auto instance = implementing.CreateInstance();
  EXPECT_EQ(implementing.FindMethod("Next")->Invoke(instance.get(), {}), TMethodValue(1));
  // The second call on the same instance gives 2, so the counter lives in the instance and not in
  // the descriptor.
  EXPECT_EQ(implementing.FindMethod("Next")->Invoke(instance.get(), {}), TMethodValue(2));
}

TEST_F(CatalogTest, CreateByNameOfAnUnknownNameRaisesAClearError) {
  EXPECT_EQ(ExpectRaises<EServerClassNotFound>([] { TServerMethodFactory::Instance().CreateByName("TFoo"); }),
            "No server class named \"TFoo\" is registered");
}

TEST_F(CatalogTest, NamesAreMatchedExactly) {
  RegisterCounter("TCatalogTestCase");
  EXPECT_THROW(TServerMethodFactory::Instance().CreateByName("tcatalogtestcase"), EServerClassNotFound);
  // The trailing space matters: names are not trimmed before they are compared.
  EXPECT_THROW(TServerMethodFactory::Instance().CreateByName("TCatalogTestCase "), EServerClassNotFound);
}

TEST_F(CatalogTest, ForEachSeesEveryRegistration) {
  RegisterCounter("TCatalogTestA");
  RegisterCounter("TCatalogTestB");
  RegisterCounter("TCatalogTestC");
  std::set<std::string> seen;
  TServerMethodFactory::Instance().ForEach([&](const std::string& aName, const IServerMethodFactory& aFactory) {
    EXPECT_EQ(aFactory.GetDescriptor().ClassName, aName);
    seen.insert(aName);
  });
  // Checks that the test's names are among those seen, not that they are the only ones, because
  // the catalog is shared by the process.
  for (const auto& name : FNames) EXPECT_TRUE(seen.contains(name)) << name;
}

TEST_F(CatalogTest, ASecondRegistrationOfANameIsRefusedAndTheFirstStays) {
  RegisterCounter("TCatalogTestTwice");
  ExpectRaises<EAppServerError>([&] { RegisterCounter("TCatalogTestTwice"); },
                                {"\"TCatalogTestTwice\" is already registered"});
  EXPECT_NO_THROW(TServerMethodFactory::Instance().CreateByName("TCatalogTestTwice"));
}

TEST_F(CatalogTest, TheCreationStrategyGetsFactoryNameAndFoundFlag) {
  RegisterCounter("TCatalogTestStrategy");
  std::vector<std::tuple<bool, std::string, bool>> calls;
  TServerMethodFactory::Instance().SetCreationStrategy(
      [&](const IServerMethodFactory* aFactory, std::string_view aName, bool aFound) {
        // Noted before the throw below, so the refused lookup is recorded too.
        calls.emplace_back(aFactory != nullptr, std::string(aName), aFound);
        // For an unknown name the factory is null, so this throw must come before the factory is
        // used. The strategy is called even when nothing was found, and it supplies the error.
        if (!aFound) throw EServerClassNotFound("strategy refused " + std::string(aName));
        return aFactory->CreateServerMethods();
      });
  EXPECT_TRUE(TServerMethodFactory::Instance().CreateByName("TCatalogTestStrategy"));
  EXPECT_THROW(TServerMethodFactory::Instance().CreateByName("TMissing"), EServerClassNotFound);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_tuple(true, std::string("TCatalogTestStrategy"), true));
  EXPECT_EQ(calls[1], std::make_tuple(false, std::string("TMissing"), false));
}

TEST_F(CatalogTest, UnregisterRemovesOnlyThatName) {
  RegisterCounter("TCatalogTestKeep");
  RegisterCounter("TCatalogTestGone");
  TServerMethodFactory::Instance().Unregister("TCatalogTestGone");
  // Removing a name that was never registered must do nothing, and the fixture's teardown relies
  // on this.
  TServerMethodFactory::Instance().Unregister("TCatalogTestNeverThere");
  EXPECT_THROW(TServerMethodFactory::Instance().CreateByName("TCatalogTestGone"), EServerClassNotFound);
  EXPECT_NO_THROW(TServerMethodFactory::Instance().CreateByName("TCatalogTestKeep"));
}

}  // namespace
