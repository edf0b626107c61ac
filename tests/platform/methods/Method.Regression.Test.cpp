// Inputs the fuzzers found (fuzz/, scripts/fuzz.sh) that reach the method
// server: server classes described with the SDK, as packages describe
// theirs, called the way REST and tunnel calls are.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>
#include <span>

#include "framework/Errors.h"
#include "sdk/AppServer.Sdk.h"

namespace {

namespace json = boost::json;

class TNumbers {
 public:
  float Single(float aSingle) const { return aSingle; }
};

json::value CallSingle(const json::value& aArgument) {
  const TServerClassDescriptor numbers = ServerClass<TNumbers>("TNumbers").Method("Single", &TNumbers::Single, {"single"});
  const auto instance = numbers.CreateInstance();
  return numbers.FindMethod("Single")->Invoke(instance.get(), std::span<const json::value>(&aArgument, 1));
}

}  // namespace

// 1e300 became an infinite float, answered as {"result":[Infinity]}, which
// is no JSON.
TEST(MethodRegression, AFloatParameterRefusesANumberBeyondFloatsRange) {
  EXPECT_EQ(CallSingle(3.5), json::value(3.5));
  EXPECT_EQ(CallSingle(-std::numeric_limits<float>::max()), json::value(-std::numeric_limits<float>::max()));
  for (const double tooLarge : {1e300, -1e39}) {
    SCOPED_TRACE(tooLarge);
    EXPECT_THROW(CallSingle(tooLarge), EArgumentError);
  }
}
