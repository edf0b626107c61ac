// The call as REST and the tunnel make it: the text of every argument is
// checked before the method runs, down into JSON values, and what a method
// returns is written as valid UTF-8 whatever it holds.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "framework/Errors.h"
#include "platform/methods/HTTP.Method.Call.h"
#include "platform/methods/Method.Server.h"
#include "platform/methods/Session.Manager.h"
#include "sdk/AppServer.Sdk.h"

namespace {

namespace json = boost::json;

// Both Legacy methods return the byte E9, which in UTF-8 opens a three-byte sequence. Nothing
// follows to complete it, so the text is invalid, once as a value and once as a member name.
class TTexts {
 public:
  // The assignment yields FKept itself, so the answer is a copy and the instance keeps its own.
  json::value Keep(json::value aValue) { return FKept = std::move(aValue); }
  std::string Legacy() const { return "caf\xE9"; }
  json::value LegacyName() const { return json::object{{"caf\xE9", 1}}; }

 private:
  json::value FKept;
};

class MethodCall : public ::testing::Test {
 protected:
  MethodCall() { FServer.Start(); }
  // The session manager is shared by the whole process, so its sessions are ended here rather than
  // left to the next test.
  ~MethodCall() override { TSessionManager::Instance().TerminateAllSessions(); }

  // The answer of aMethod called with aArguments; a refusal raises.
  std::string Answer(const char* aMethod, TCallArguments aArguments = {}) {
    TWebResponse response;
    // aMethod has to be a name registered in FTexts below, since the result of FindMethod is
    // dereferenced at once.
    CallAndAnswer(FServer, *FSession, TCall{FTexts, *FTexts.FindMethod(aMethod)}, aArguments, response);
    return response.Content;
  }

  const TServerClassDescriptor FTexts = ServerClass<TTexts>("TTexts")
                                            .Method("Keep", &TTexts::Keep, {"value"})
                                            .Method("Legacy", &TTexts::Legacy)
                                            .Method("LegacyName", &TTexts::LegacyName);
  TMethodServer FServer;
  std::shared_ptr<TSession> FSession = TSessionManager::Instance().FindOrCreate({});
};

TEST_F(MethodCall, TextInsideAJsonArgumentMustBeUtf8) {
  struct {
    const char* Name;
    json::value Argument;
    const char* Refusal;  // a part of the message, nullptr when the call runs
  } cases[] = {
      {"valid text throughout", json::object{{"caf\xC3\xA9", json::array{"\xE2\x82\xAC", 1}}}, nullptr},
      {"a string", json::value("caf\xE9"), "byte 4 of a string in it (0xE9)"},
      {"a string in an array", json::array{1, "ok", "\xC0\xAF"}, "byte 1 of a string in it (0xC0)"},
      {"a member name", json::object{{"a\xED\xA0\x80", 1}}, "byte 2 of a string in it (0xED)"},
      {"a string deep inside", json::object{{"a", json::array{json::object{{"b", "x\xF0\x9F\x98"}}}}},
       "byte 2 of a string in it (0xF0)"},
  };
  // Positions count from 1 within the one string at fault, not within the whole JSON text: in the
  // first refused case c, a and f are bytes 1 to 3 and E9 is byte 4. A sequence cut short is
  // reported at its first byte, so x followed by F0 9F 98 gives byte 2.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // Copies the argument, as the comparison below still needs the original.
    TCallArguments arguments{TMethodValue(testCase.Argument)};
    if (testCase.Refusal == nullptr) {
      EXPECT_EQ(Answer("Keep", std::move(arguments)), "{\"result\":[" + json::serialize(testCase.Argument) + "]}");
      continue;
    }
    try {
      Answer("Keep", std::move(arguments));
      ADD_FAILURE() << "called";
    } catch (const EArgumentError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("TTexts.Keep: parameter \"value\" holds text that is not UTF-8"), std::string::npos)
          << message;
      EXPECT_NE(message.find(testCase.Refusal), std::string::npos) << message;
    }
  }
}

TEST_F(MethodCall, TextAMethodProducesComesBackWithReplacementCharacters) {
  // The one invalid byte becomes three, EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(Answer("Legacy"), "{\"result\":[\"caf\xEF\xBF\xBD\"]}");
  EXPECT_EQ(Answer("LegacyName"), "{\"result\":[{\"caf\xEF\xBF\xBD\":1}]}");
}

}  // namespace
