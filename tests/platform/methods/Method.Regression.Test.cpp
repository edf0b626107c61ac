// Inputs the fuzzers found (fuzz/, scripts/fuzz.sh) that reach the method
// server: server classes described with the SDK, as packages describe
// theirs, called the way REST and tunnel calls are.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>
#include <span>
#include <variant>

#include "framework/Errors.h"
#include "platform/methods/HTTP.Method.Call.h"
#include "platform/methods/Method.Server.h"
#include "platform/methods/Session.Manager.h"
#include "sdk/AppServer.Sdk.h"

namespace {

namespace json = boost::json;

class TNumbers {
 public:
  float Single(float aSingle) const { return aSingle; }
  double Infinite() const { return std::numeric_limits<double>::infinity(); }
  json::value NotANumber() const { return json::array{1, json::object{{"n", std::numeric_limits<double>::quiet_NaN()}}}; }
};

TServerClassDescriptor Numbers() {
  return ServerClass<TNumbers>("TNumbers")
      .Method("Single", &TNumbers::Single, {"single"})
      .Method("Infinite", &TNumbers::Infinite)
      .Method("NotANumber", &TNumbers::NotANumber);
}

json::value CallSingle(const json::value& aArgument) {
  const TServerClassDescriptor numbers = Numbers();
  const auto instance = numbers.CreateInstance();
  TMethodValue argument = aArgument;
  return std::get<json::value>(numbers.FindMethod("Single")->Invoke(instance.get(), std::span(&argument, 1)));
}

}  // namespace

// 1e300 became an infinite float, answered as {"result":[Infinity]}, which
// is no JSON.
TEST(MethodRegression, AFloatParameterRefusesANumberBeyondFloatsRange) {
  EXPECT_EQ(CallSingle(3.5), json::value(3.5));
  // The float's shortest decimal, -3.4028235e38, not the double it widens to.
  EXPECT_EQ(CallSingle(-std::numeric_limits<float>::max()), json::value(-3.4028235e38));
  for (const double tooLarge : {1e300, -1e39}) {
    SCOPED_TRACE(tooLarge);
    EXPECT_THROW(CallSingle(tooLarge), EArgumentError);
  }
}

// A result that JSON cannot carry is an error of the method, not an answer
// such as {"result":[Infinity]}.
TEST(MethodRegression, AResultWithANumberJSONCannotCarryIsAnError) {
  const TServerClassDescriptor numbers = Numbers();
  TMethodServer server;
  server.Start();
  const auto session = TSessionManager::Instance().FindOrCreate({});
  for (const char* method : {"Infinite", "NotANumber"}) {
    SCOPED_TRACE(method);
    TWebResponse response;
    TCallArguments none;
    EXPECT_THROW(CallAndAnswer(server, *session, TCall{numbers, *numbers.FindMethod(method)}, none, response),
                 EAppServerError);
    EXPECT_TRUE(response.Content.empty()) << response.Content;
  }
  TSessionManager::Instance().TerminateAllSessions();
}
