/*
 * Calls server methods through their descriptors, those of the real Echo and Orders packages as
 * well as one built here from a local class. Arguments start as JSON text, become TMethodValue
 * items and go to Invoke with an instance; the result is turned back into JSON for comparison. The
 * fixture keeps both packages loaded for its whole suite, while the builder tests at the end need
 * no package. Bad arguments must raise EArgumentError, whereas an exception from a method's own
 * body must keep its type and text.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "framework/Package.Discovery.h"
#include "framework/Package.Loader.h"
#include "sdk/AppServer.Sdk.h"
#include "tests/support/Expect.Raises.h"

namespace {

namespace json = boost::json;

// The arguments of a JSON array, as the method server hands them over.
std::vector<TMethodValue> ArgumentsOf(const char* aArguments) {
  // Text that is not a JSON array throws here, so a mistyped table entry fails its test instead of
  // passing as an empty list.
  const json::array arguments = json::parse(aArguments).as_array();
  // Each element stays a JSON value, strings included, which leaves the conversion to the
  // parameter's type to Invoke.
  return {arguments.begin(), arguments.end()};
}

// A result as JSON, a string's text as a JSON string.
json::value JsonOf(TMethodValue aResult) {
  // A string result arrives as std::string and any other as a JSON value, null for a void method.
  // If the variant held something else, std::get would throw.
  if (std::string* text = std::get_if<std::string>(&aResult)) return json::string(*text);
  return std::get<json::value>(std::move(aResult));
}

// Calls the example methods the way the method server does: through the
// descriptor the catalog reports, with JSON arguments.
class DescriptorTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite and without a fixture object, which is why the
  // loaders are static.
  static void SetUpTestSuite() {
    // Real packages, so that what their methods raise crosses into the host.
    const std::filesystem::path bin = APPSERVER_BIN_DIR;
    const std::string suffix(CatalogPackageSuffix());
    FEcho = std::make_unique<TPackageLoader>(bin / ("Echo" + suffix), true);
    FOrders = std::make_unique<TPackageLoader>(bin / ("Orders" + suffix), true);
  }
  static void TearDownTestSuite() {
    // Without this the loaders would live until the program exits, and TEcho and TOrders would
    // stay registered for any suite run later in the same process.
    FOrders.reset();
    FEcho.reset();
  }

  // Each call works on a new instance, so no state passes from one call to the next. Tests of
  // state therefore invoke the descriptors directly on instances they keep.
  json::value Call(const std::string& aClass, const std::string& aMethod, const std::string& aArguments) {
    auto methods = TServerMethodFactory::Instance().CreateByName(aClass);
    const auto& implementing = methods->GetImplementingClass();
    const TMethodDescriptor* method = implementing.FindMethod(aMethod);
    // The handler for EArgumentError does not catch this type, so a misspelt method name in a
    // table cannot pass for an expected argument error.
    if (method == nullptr) throw std::logic_error("no method " + aMethod);
    auto instance = implementing.CreateInstance();
    std::vector<TMethodValue> arguments = ArgumentsOf(aArguments.c_str());
    return JsonOf(method->Invoke(instance.get(), arguments));
  }

  static std::unique_ptr<TPackageLoader> FEcho;
  static std::unique_ptr<TPackageLoader> FOrders;
};

std::unique_ptr<TPackageLoader> DescriptorTest::FEcho;
std::unique_ptr<TPackageLoader> DescriptorTest::FOrders;

TEST_F(DescriptorTest, MethodTablesDescribeParametersAndResults) {
  const auto& echo = TServerMethodFactory::Instance().CreateByName("TEcho")->GetImplementingClass();
  const TMethodDescriptor* add = echo.FindMethod("Add");
  ASSERT_NE(add, nullptr);
  ASSERT_EQ(add->Parameters.size(), 2u);
  EXPECT_EQ(add->Parameters[0].Name, "a");
  EXPECT_EQ(add->Parameters[1].Type, TValueType::Integer);
  EXPECT_EQ(add->ResultType, TValueType::Integer);
  EXPECT_EQ(echo.FindMethod("Sleep")->ResultType, TValueType::Void);
  // Names are matched with regard to case: "Add" exists, "add" does not.
  EXPECT_EQ(echo.FindMethod("add"), nullptr);
}

TEST_F(DescriptorTest, CallsGiveTheRightResults) {
  // The long number is the smallest signed 64-bit integer; adding 0 shows that it survives the way
  // in and out unchanged.
  struct {
    const char* Class;
    const char* Method;
    const char* Arguments;
    const char* Result;
  } const cases[] = {
      {"TEcho", "Echo", R"(["hello"])", R"("hello")"},
      {"TEcho", "Echo", R"([""])", R"("")"},
      {"TEcho", "Add", "[2, 3]", "5"},
      {"TEcho", "Add", "[-9223372036854775808, 0]", "-9223372036854775808"},
      {"TEcho", "Sleep", "[0]", "null"},
      {"TOrders", "Count", "[]", "0"},
      {"TOrders", "List", "[]", "[]"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.Method) + testCase.Arguments);
    // The expected text is parsed too, so values are compared and not their spelling.
    EXPECT_EQ(Call(testCase.Class, testCase.Method, testCase.Arguments), json::parse(testCase.Result));
  }
}

TEST_F(DescriptorTest, AnInstanceKeepsItsState) {
  const auto& orders = TServerMethodFactory::Instance().CreateByName("TOrders")->GetImplementingClass();
  // Two instances of one class: what is added to the first must not show in the second, whose
  // count stays 0.
  auto first = orders.CreateInstance();
  auto second = orders.CreateInstance();
  for (int call = 0; call < 2; ++call) {
    // Passed as a std::string this time, not as JSON, so Invoke has to accept both forms. It is
    // made anew in each round, so the second call does not depend on what the first left in it.
    TMethodValue item = std::string("book");
    orders.FindMethod("Add")->Invoke(first.get(), std::span(&item, 1));
  }
  EXPECT_EQ(JsonOf(orders.FindMethod("List")->Invoke(first.get(), {})), json::parse(R"(["book","book"])"));
  EXPECT_EQ(JsonOf(orders.FindMethod("Count")->Invoke(second.get(), {})), 0);
}

TEST_F(DescriptorTest, WrongArgumentsGiveAClearError) {
  // 18446744073709551615 is 2 to the power of 64 less 1. It is still an integer, so it is reported
  // as out of range, while 2.5 is reported as the wrong type.
  struct {
    const char* Method;
    const char* Arguments;
    const char* Expected;
  } const cases[] = {
      {"Add", "[1]", "TEcho.Add takes 2 arguments, got 1"},
      {"Add", "[1, 2, 3]", "TEcho.Add takes 2 arguments, got 3"},
      {"Echo", "[]", "TEcho.Echo takes 1 argument, got 0"},
      {"Add", R"(["1", 2])", "TEcho.Add: parameter \"a\" expects integer, got a string"},
      {"Add", "[1, 2.5]", "TEcho.Add: parameter \"b\" expects integer, got a number with a fraction"},
      {"Add", "[1, 18446744073709551615]", "TEcho.Add: parameter \"b\" is out of range"},
      {"Echo", "[null]", "TEcho.Echo: parameter \"text\" expects string, got null"},
      {"Echo", "[[\"x\"]]", "TEcho.Echo: parameter \"text\" expects string, got an array"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.Method) + testCase.Arguments);
    try {
      Call("TEcho", testCase.Method, testCase.Arguments);
      ADD_FAILURE() << "no error raised";
    } catch (const EArgumentError& error) {
      // Only a part of the message is compared, so it may say more than the table does.
      EXPECT_NE(std::string(error.what()).find(testCase.Expected), std::string::npos) << error.what();
    }
  }
}

TEST_F(DescriptorTest, WhatAMethodThrowsPassesOnWithItsMessage) {
  // A method's own failure is no argument error.
  EXPECT_EQ((ExpectRaises<std::runtime_error, EArgumentError>([&] { Call("TEcho", "Fail", R"(["the disk is full"])"); })),
            "the disk is full");
  // Both numbers are valid arguments, but the first is the largest signed 64-bit integer, so the
  // sum overflows. The error must come out as the method's own and not as an argument error.
  EXPECT_THROW(Call("TEcho", "Add", "[9223372036854775807, 1]"), std::overflow_error);
}

}  // namespace

namespace {

// Covers bool, double, an 8-bit unsigned integer, string and JSON in one class. Its methods do
// next to nothing, so a wrong result or an error points to the conversion around them.
class TTypes {
 public:
  bool Not(bool aValue) const { return !aValue; }
  double Half(double aValue) const { return aValue / 2; }
  std::uint8_t Byte(std::uint8_t aValue) const { return aValue; }
  std::string Describe(const std::string& aName, const boost::json::value& aData) const {
    return aName + "=" + boost::json::serialize(aData);
  }
};

TEST(ServerClassBuilderTest, EverySupportedTypeConverts) {
  // The names are given in the order of the parameters, one for each: "name" stands for aName and
  // "data" for aData.
  const TServerClassDescriptor types = ServerClass<TTypes>("TTypes")
                                           .Method("Not", &TTypes::Not, {"value"})
                                           .Method("Half", &TTypes::Half, {"value"})
                                           .Method("Byte", &TTypes::Byte, {"value"})
                                           .Method("Describe", &TTypes::Describe, {"name", "data"});
  auto instance = types.CreateInstance();
  // One instance serves all calls, which is fine because TTypes has no state.
  auto call = [&](const char* aMethod, const char* aArguments) {
    std::vector<TMethodValue> arguments = ArgumentsOf(aArguments);
    return JsonOf(types.FindMethod(aMethod)->Invoke(instance.get(), arguments));
  };
  EXPECT_EQ(call("Not", "[true]"), false);
  // A whole number is accepted for a double parameter: 3 becomes 3.0 and half of it is 1.5.
  EXPECT_EQ(call("Half", "[3]"), 1.5);
  EXPECT_EQ(call("Byte", "[255]"), 255);
  // 255 is the largest value of the type. 256 and -1 must be refused, not wrapped around to 0 and
  // 255.
  EXPECT_THROW(call("Byte", "[256]"), EArgumentError);
  EXPECT_THROW(call("Byte", "[-1]"), EArgumentError);
  // A number is not taken for a bool, not even 1.
  EXPECT_THROW(call("Not", "[1]"), EArgumentError);
  // The object reaches the method as JSON and is serialized without spaces, so {"a": [1]} comes
  // back as {"a":[1]} behind "x=".
  EXPECT_EQ(call("Describe", R"(["x", {"a": [1]}])"), json::value("x={\"a\":[1]}"));
  EXPECT_EQ(types.FindMethod("Describe")->Parameters[1].Type, TValueType::Json);
}

TEST(ServerClassBuilderTest, ParameterNamesMustMatchTheParameters) {
  // Half has one parameter and the list holds no name for it. The mismatch is raised while the
  // class is being described, before any instance or call exists.
  EXPECT_THROW((void)ServerClass<TTypes>("TTypes").Method("Half", &TTypes::Half, {}), EAppServerError);
}

}  // namespace
