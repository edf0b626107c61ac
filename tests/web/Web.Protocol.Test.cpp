// REST calls, the tunnel, sessions and preflights over real HTTP on
// loopback, served by a bridge with the dispatcher module and the example
// catalog packages.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "platform/methods/Session.Manager.h"
#include "tests/web/Web.Test.Packages.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

namespace json = boost::json;

namespace {

// One bridge serves the whole suite, so sessions opened by one test are still there when the next
// runs. A test stays independent by sending only a session id it obtained itself, or none at all.
class WebProtocol : public ::testing::Test {
 protected:
  // Port 0 leaves the choice of a free port to the system, so parallel test runs don't collide.
  // Requests must therefore ask Port() for the number that was actually bound.
  static void SetUpTestSuite() { Bridge = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, 0); }
  // Resetting here ends the server at a known point, rather than during static destruction when
  // other globals may already be gone.
  static void TearDownTestSuite() { Bridge.reset(); }

  // Dereferences Bridge, so it is valid only between SetUpTestSuite and TearDownTestSuite.
  static std::uint16_t Port() { return Bridge->GetBridge().GetListeningPort(); }

  // An empty aSession sends no session header at all, which is how a test asks for a fresh
  // session. A header with an empty value can't be sent through this helper.
  static THttpTestResponse Call(const std::string& aMethod, const std::string& aTarget, const std::string& aBody = {},
                                const std::string& aSession = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!aSession.empty()) headers.emplace_back("X-AppServer-Session", aSession);
    return HttpRequest(Port(), aMethod, aTarget, aBody, headers);
  }

  // The verb is fixed to POST, so a test that needs another verb on the tunnel path goes through
  // Call.
  static THttpTestResponse Tunnel(const std::string& aBody, const std::string& aSession = {}) {
    return Call("POST", "/appserver/tunnel", aBody, aSession);
  }

  static std::unique_ptr<TWebBridge_Beast> Bridge;
};

std::unique_ptr<TWebBridge_Beast> WebProtocol::Bridge;

// The ASSERT lines return from this helper only, not from the test that called it, so a caller
// goes on to its next check even after a malformed error body. They stand before the last line
// because as_string() needs a string member to read.
void ExpectJsonError(const THttpTestResponse& aResponse, int aStatus) {
  EXPECT_EQ(aResponse.Status, aStatus) << aResponse.Body;
  EXPECT_EQ(aResponse.Header("content-type"), "application/json");
  // With an error code to fill, parse reports a bad body as a test failure instead of throwing out
  // of the helper.
  boost::system::error_code error;
  const json::value body = json::parse(aResponse.Body, error);
  ASSERT_FALSE(error) << aResponse.Body;
  ASSERT_TRUE(body.is_object() && body.as_object().contains("error") && body.at("error").is_string()) << aResponse.Body;
  EXPECT_FALSE(body.at("error").as_string().empty());
}

// Each row is one request without a session header, so no row depends on another. Path segments
// fill parameters from the left and the body supplies the rest: Add/2 with [40] or with {"b":40}
// gives 42, while Add/1 with [2,3] makes three arguments for two parameters and is refused with
// 400.
TEST_F(WebProtocol, RestCallsAnswerWithResultsOrErrors) {
  struct {
    const char* Name;
    const char* Method;
    const char* Target;
    const char* Body;
    int Status;
    const char* Expected;  // the whole body on success, a part of the message on failure
  } cases[] = {
      {"string from the path", "GET", "/appserver/rest/TEcho/Echo/hello", "", 200, R"({"result":["hello"]})"},
      {"percent-decoded segment", "GET", "/appserver/rest/TEcho/Echo/a%2Fb%20c%25", "", 200, R"({"result":["a/b c%"]})"},
      {"empty segment is an empty string", "GET", "/appserver/rest/TEcho/Echo/", "", 200, R"({"result":[""]})"},
      {"query is not an argument", "GET", "/appserver/rest/TEcho/Echo/x?y=1", "", 200, R"({"result":["x"]})"},
      {"integers from the path", "GET", "/appserver/rest/TEcho/Add/2/-3", "", 200, R"({"result":[-1]})"},
      {"arguments as a body array", "POST", "/appserver/rest/TEcho/Add", "[2,3]", 200, R"({"result":[5]})"},
      {"arguments as a body object", "PUT", "/appserver/rest/TEcho/Add", R"({"b":3,"a":2})", 200, R"({"result":[5]})"},
      {"path then body array", "POST", "/appserver/rest/TEcho/Add/2", "[40]", 200, R"({"result":[42]})"},
      {"path then body object", "DELETE", "/appserver/rest/TEcho/Add/2", R"({"b":40})", 200, R"({"result":[42]})"},
      {"no result", "GET", "/appserver/rest/TEcho/Sleep/0", "", 200, R"({"result":[]})"},
      {"json result", "GET", "/appserver/rest/TOrders/List", "", 200, R"({"result":[[]]})"},
      {"method throws", "GET", "/appserver/rest/TEcho/Fail/broken%20on%20purpose", "", 500, "broken on purpose"},
      {"method overflows", "GET", "/appserver/rest/TEcho/Add/9223372036854775807/1", "", 500, "64 bits"},
      {"integer beyond 64 bits", "GET", "/appserver/rest/TEcho/Add/99999999999999999999/1", "", 400, "64-bit range"},
      {"integer beyond int64", "GET", "/appserver/rest/TEcho/Add/9223372036854775808/1", "", 400, "range"},
      {"not an integer", "GET", "/appserver/rest/TEcho/Add/2x/1", "", 400, "expects integer"},
      {"too many path arguments", "GET", "/appserver/rest/TEcho/Add/1/2/3", "", 400, "takes 2 arguments, got 3"},
      {"too few arguments", "GET", "/appserver/rest/TEcho/Add/1", "", 400, "takes 2 arguments, got 1"},
      {"too many in the body", "POST", "/appserver/rest/TEcho/Add/1", "[2,3]", 400, "takes 2 arguments, got 3"},
      {"body names a taken parameter", "POST", "/appserver/rest/TEcho/Add/1", R"({"a":1,"b":2})", 400, "left to take"},
      {"body misses a parameter", "POST", "/appserver/rest/TEcho/Add", R"({"a":1})", 400, "names no argument"},
      {"escaped string in a body array", "POST", "/appserver/rest/TEcho/Echo", R"(["a\"b\\c\n\u00e9\u0001/"])", 200,
       "{\"result\":[\"a\\\"b\\\\c\\n\xC3\xA9\\u0001/\"]}"},
      {"string in a body object", "POST", "/appserver/rest/TEcho/Echo", R"({"text":"x\ty"})", 200,
       R"({"result":["x\ty"]})"},
      {"wrong type in the body", "POST", "/appserver/rest/TEcho/Echo", "[5]", 400, "text"},
      {"string nested in the body", "POST", "/appserver/rest/TEcho/Echo", R"([["x"]])", 400, "got an array"},
      {"string in the body for an integer", "POST", "/appserver/rest/TEcho/Add", R"({"a":"1","b":2})", 400,
       "expects integer, got a string"},
      {"body is neither array nor object", "POST", "/appserver/rest/TEcho/Echo", "\"x\"", 400, "array"},
      {"malformed body", "POST", "/appserver/rest/TEcho/Echo", "[\"x\"", 400, "not valid JSON"},
      {"non-finite number", "POST", "/appserver/rest/TEcho/Add", "[1e9999,1]", 400, "too large"},
      {"bad percent escape", "GET", "/appserver/rest/TEcho/Echo/%zz", "", 400, "hex"},
      {"unknown class", "GET", "/appserver/rest/TNope/Echo/x", "", 404, "TNope"},
      {"unknown method", "GET", "/appserver/rest/TEcho/Shout/x", "", 404, "Shout"},
      {"no method named", "GET", "/appserver/rest/TEcho", "", 404, "<Method>"},
      {"verb not served", "PATCH", "/appserver/rest/TEcho/Echo/x", "", 405, "PATCH"},
      {"outside the server context", "GET", "/elsewhere", "", 404, "/elsewhere"},
  };
  // SCOPED_TRACE adds the row's name to any failure inside the iteration, including those raised
  // in ExpectJsonError, which would otherwise show only the helper's own line.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const THttpTestResponse response = Call(testCase.Method, testCase.Target, testCase.Body);
    // A success is compared byte for byte, which also pins the spacing and escaping of the JSON. A
    // failure needs only a fragment, searched for in the raw body, so quotes in an expected
    // message would have to be written in their escaped form.
    if (testCase.Status == 200) {
      EXPECT_EQ(response.Status, 200) << response.Body;
      EXPECT_EQ(response.Header("content-type"), "application/json");
      EXPECT_EQ(response.Body, testCase.Expected);
    } else {
      ExpectJsonError(response, testCase.Status);
      EXPECT_NE(response.Body.find(testCase.Expected), std::string::npos) << response.Body;
    }
  }
}

// Follows one session through three kinds of request: with its id, with no id, and with an id the
// server never issued.
TEST_F(WebProtocol, SessionsKeepStateWithinAndNotAcross) {
  const THttpTestResponse first = Call("POST", "/appserver/rest/TOrders/Add/apple");
  ASSERT_EQ(first.Status, 200) << first.Body;
  const std::string session = SessionIdOf(first);
  // The length is asserted first because an empty id would slip through what follows:
  // find_first_not_of on an empty string also returns npos, and Call would drop the header.
  ASSERT_EQ(session.size(), 32u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A browser script on another origin can read a response header of this kind only if the server
  // exposes it by name; without that a web client could not pick up its session id.
  EXPECT_NE(first.Header("access-control-expose-headers").find("X-AppServer-Session"), std::string::npos);

  EXPECT_EQ(SessionIdOf(Call("POST", "/appserver/rest/TOrders/Add/pear", "", session)), session);
  // List returns a JSON array as its single result, hence the double brackets: the outer pair
  // holds the results, the inner one the orders. Both items show up because the second Add reached
  // the same session's state.
  EXPECT_EQ(Call("GET", "/appserver/rest/TOrders/List", "", session).Body, R"({"result":[["apple","pear"]]})");

  // No header means a new session, so the count is 0 although two orders exist in the first one.
  const THttpTestResponse other = Call("GET", "/appserver/rest/TOrders/Count");
  EXPECT_EQ(other.Body, R"({"result":[0]})");
  EXPECT_NE(SessionIdOf(other), session);

  // The made-up id has the right length and alphabet, so it is refused for being unknown and not
  // for its shape. The server answers from a new session under an id of its own and doesn't adopt
  // the one the client sent.
  const THttpTestResponse unknown = Call("GET", "/appserver/rest/TOrders/Count", "", std::string(32, 'f'));
  EXPECT_EQ(unknown.Body, R"({"result":[0]})");
  EXPECT_NE(SessionIdOf(unknown), std::string(32, 'f'));
}

// Whatever a call answers once its session is found, the answer names the
// session, so that a client keeps it across errors.
TEST_F(WebProtocol, EveryAnswerOfACallInASessionNamesTheSession) {
  // The order placed here is the marker for the last check of the test: if an error replaced or
  // cleared the session, List would no longer return apple.
  const std::string session = SessionIdOf(Call("POST", "/appserver/rest/TOrders/Add/apple"));
  // An empty id would turn every call below into one without a session, so the test stops here in
  // that case.
  ASSERT_EQ(session.size(), 32u);
  struct {
    const char* Name;
    const char* Method;
    const char* Target;
    const char* Body;
    int Status;
  } cases[] = {
      {"method raises", "GET", "/appserver/rest/TEcho/Fail/oops", "", 500},
      {"argument of the wrong type", "GET", "/appserver/rest/TEcho/Add/1/x", "", 400},
      {"too few arguments", "GET", "/appserver/rest/TEcho/Add/1", "", 400},
      {"malformed body", "POST", "/appserver/rest/TEcho/Add", "[1,", 400},
      {"body names an argument twice", "POST", "/appserver/rest/TEcho/Add", R"({"a":1,"a":2,"b":3})", 400},
      {"execute of an unknown handle", "POST", "/appserver/tunnel", R"({"method":"execute","params":[999]})", 404},
      {"close of an unknown handle", "POST", "/appserver/tunnel", R"({"method":"close","params":[999]})", 404},
  };
  // The rows fail at different stages: inside the method, while arguments are converted, while the
  // body is parsed, and while a handle is looked up. Each must still carry the id that came in.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const THttpTestResponse response = Call(testCase.Method, testCase.Target, testCase.Body, session);
    ExpectJsonError(response, testCase.Status);
    EXPECT_EQ(SessionIdOf(response), session);
    EXPECT_EQ(response.Header("access-control-expose-headers"), "X-AppServer-Session");
  }
  // Exactly one apple after all the failures shows that the session outlived them with its state
  // unchanged.
  EXPECT_EQ(Call("GET", "/appserver/rest/TOrders/List", "", session).Body, R"({"result":[["apple"]]})");
}

// Text arguments must be UTF-8, wherever a request carries them: the
// method gets a client's text unchanged or not at all.
TEST_F(WebProtocol, ArgumentsThatAreNotUtf8AreRefusedNamingTheParameter) {
  // Prepared once, ahead of the table, so that the tunnel rows have a command to execute.
  // tunnelExecute names handle 1 outright, so the test relies on this prepare yielding that
  // handle.
  const std::string prepare = R"({"method":"prepare","params":[1,0,"AppServer.ServerMethod","TEcho.Echo"]})";
  // Every row runs in this session, since a handle is known only in the session that prepared it.
  // The REST rows don't need it but are not harmed by it.
  const std::string session = SessionIdOf(Tunnel(prepare));
  // Pastes the text between the quotes with no escaping, so that invalid bytes reach the server as
  // they are. The text must therefore hold no quote, backslash or control character, or the row
  // would test malformed JSON instead.
  const auto tunnelExecute = [](const std::string& aText) {
    return "{\"method\":\"execute\",\"params\":[1,\"" + aText + "\"]}";
  };
  // The strings are owned here because tunnelExecute returns a temporary; a const char* taken from
  // it would dangle once the table is built. The refused rows cover distinct ways to break UTF-8:
  // %C0%AF spells a slash in two bytes where one suffices, %ED%A0%80 is the surrogate U+D800, and
  // a%E2%82 stops one byte short of a three-byte character.
  struct {
    const char* Name;
    const char* Method;
    std::string Target;
    std::string Body;
    std::string Expected;  // the result; empty when refused
  } cases[] = {
      {"REST path, multibyte", "GET", "/appserver/rest/TEcho/Echo/caf%C3%A9%E2%82%AC%F0%9F%98%80", "",
       "caf\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"REST path, legacy code page", "GET", "/appserver/rest/TEcho/Echo/caf%E9", "", ""},
      {"REST path, overlong", "GET", "/appserver/rest/TEcho/Echo/%C0%AF", "", ""},
      {"REST path, surrogate", "GET", "/appserver/rest/TEcho/Echo/%ED%A0%80", "", ""},
      {"REST path, truncated", "GET", "/appserver/rest/TEcho/Echo/a%E2%82", "", ""},
      {"REST path, before another argument", "GET", "/appserver/rest/TEcho/Repeat/x%FF/1", "", ""},
      {"REST body array, multibyte", "POST", "/appserver/rest/TEcho/Echo", "[\"\xC3\xA9\xF0\x9F\x98\x80\"]",
       "\xC3\xA9\xF0\x9F\x98\x80"},
      {"REST body array, legacy code page", "POST", "/appserver/rest/TEcho/Echo", "[\"caf\xE9\"]", ""},
      {"REST body object, overlong", "POST", "/appserver/rest/TEcho/Echo", "{\"text\":\"x\xC0\xAFy\"}", ""},
      {"REST body, surrogate", "PUT", "/appserver/rest/TEcho/Echo", "[\"\xED\xA0\x80\"]", ""},
      {"REST body, truncated", "POST", "/appserver/rest/TEcho/Echo", "[\"\xF0\x9F\x98\"]", ""},
      {"tunnel, multibyte", "POST", "/appserver/tunnel", tunnelExecute("\xE2\x82\xAC"), "\xE2\x82\xAC"},
      {"tunnel, legacy code page", "POST", "/appserver/tunnel", tunnelExecute("caf\xE9"), ""},
      {"tunnel, overlong", "POST", "/appserver/tunnel", tunnelExecute("\xE0\x80\xAF"), ""},
      {"tunnel, surrogate", "POST", "/appserver/tunnel", tunnelExecute("\xED\xBF\xBF"), ""},
      {"tunnel, truncated", "POST", "/appserver/tunnel", tunnelExecute("\xC3"), ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const THttpTestResponse response = Call(testCase.Method, testCase.Target, testCase.Body, session);
    // An empty Expected marks a refusal, so a row that expects an empty string as its result can't
    // be written in this table.
    if (!testCase.Expected.empty()) {
      EXPECT_EQ(response.Status, 200) << response.Body;
      EXPECT_EQ(json::parse(response.Body).at("result").at(0).as_string(), testCase.Expected);
      continue;
    }
    ExpectJsonError(response, 400);
    // The raw string keeps its backslashes because the search runs over the unparsed body, where
    // the quotes around the parameter name are escaped. One wording serves path, body and tunnel
    // alike.
    EXPECT_NE(response.Body.find(R"(parameter \"text\" holds text that is not UTF-8)"), std::string::npos) << response.Body;
  }
}

// The request's bytes that an error message quotes come back valid UTF-8:
// each invalid sequence becomes U+FFFD.
TEST_F(WebProtocol, ErrorsQuotingARequestAreValidUtf8) {
  // The three bytes that encode U+FFFD in UTF-8. A lone %FF in the path must come back as exactly
  // one of them between the quotes.
  const std::string replacement = "\xEF\xBF\xBD";
  // In the long row the cut falls between the two bytes of %C3%A9. The expected text has the dots
  // directly after an a, so the half character is dropped and not turned into U+FFFD. In the NUL
  // rows the message shows a backslash and a zero, two printable characters, in place of the byte.
  struct {
    const char* Name;
    const char* Method;
    const char* Target;
    std::string Body;
    int Status;
    std::string Expected;  // a part of the error message
  } cases[] = {
      {"argument quoted in an error", "GET", "/appserver/rest/TEcho/Add/%FF/1", "", 400, "\"" + replacement + "\""},
      {"class name quoted in an error", "POST", "/appserver/tunnel",
       "{\"method\":\"prepare\",\"params\":[1,0,\"AppServer.ServerMethod\",\"T\xFF.Run\"]}", 404,
       "T" + replacement},
      {"long text cut inside a character", "GET",
       "/appserver/rest/TEcho/Add/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%C3%A9/1", "", 400,
       "aaaaaa...\""},
      {"a NUL in quoted text", "POST", "/appserver/tunnel", "{\"method\":\"pre\\u0000x\",\"params\":[]}", 400,
       "\"pre\\0x\"; use "},
      {"a NUL in a quoted argument", "GET", "/appserver/rest/TEcho/Add/a%00b/1", "", 400, "\"a\\0b\""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const THttpTestResponse response = Call(testCase.Method, testCase.Target, testCase.Body);
    EXPECT_EQ(response.Status, testCase.Status) << response.Body;
    // Boost.JSON's default parse refuses text that is not valid UTF-8.
    boost::system::error_code error;
    const json::value body = json::parse(response.Body, error);
    ASSERT_FALSE(error) << error.message() << ": " << response.Body;
    // This searches the parsed message, not the raw body as other tests do, so the expected texts
    // are written with plain quotes and single backslashes.
    EXPECT_NE(std::string(body.at("error").as_string()).find(testCase.Expected), std::string::npos) << response.Body;
  }
}

// Doubles and floats as JavaScript writes them, and narrow integers checked
// against their type's range, as a client meets them.
TEST_F(WebProtocol, NumbersComeOutAsJavaScriptWritesThem) {
  // The rows sit on both sides of each switch in notation: 1e20 is written out in digits and 1e21
  // gets an exponent, 0.000001 stays decimal and 1e-7 doesn't. Halve works on floats: 33554434
  // lies between two floats, 33554432 and 33554436, and rounds to the first, so half of it is
  // 16777216. Halving 0.1 must print 0.05, the short form of the float, not the longer digits of
  // the same value as a double.
  struct {
    const char* Name;
    const char* Target;
    int Status;
    const char* Expected;  // the whole body on success, a part of the message on failure
  } cases[] = {
      {"a quarter", "/appserver/rest/TEcho/Divide/1/4", 200, R"({"result":[0.25]})"},
      {"a half", "/appserver/rest/TEcho/Divide/9/2", 200, R"({"result":[4.5]})"},
      {"a whole negative", "/appserver/rest/TEcho/Divide/-10/2", 200, R"({"result":[-5]})"},
      {"a whole positive", "/appserver/rest/TEcho/Divide/4/2", 200, R"({"result":[2]})"},
      {"large", "/appserver/rest/TEcho/Divide/1e21/1", 200, R"({"result":[1e+21]})"},
      {"below 1e21", "/appserver/rest/TEcho/Divide/1e20/1", 200, R"({"result":[100000000000000000000]})"},
      {"small", "/appserver/rest/TEcho/Divide/1/10000000", 200, R"({"result":[1e-7]})"},
      {"a millionth", "/appserver/rest/TEcho/Divide/1/1000000", 200, R"({"result":[0.000001]})"},
      {"a third", "/appserver/rest/TEcho/Divide/1/3", 200, R"({"result":[0.3333333333333333]})"},
      {"negative zero", "/appserver/rest/TEcho/Divide/-0/1", 200, R"({"result":[-0]})"},
      {"the smallest double", "/appserver/rest/TEcho/Divide/5e-324/1", 200, R"({"result":[5e-324]})"},
      {"an infinity", "/appserver/rest/TEcho/Divide/1/0", 500, "cannot carry"},
      {"a float", "/appserver/rest/TEcho/Halve/0.1", 200, R"({"result":[0.05]})"},
      {"a float, whole", "/appserver/rest/TEcho/Halve/3", 200, R"({"result":[1.5]})"},
      {"a float beyond its precision", "/appserver/rest/TEcho/Halve/33554434", 200, R"({"result":[16777216]})"},
      {"a float, large", "/appserver/rest/TEcho/Halve/6e37", 200, R"({"result":[3e+37]})"},
      {"a float out of range", "/appserver/rest/TEcho/Halve/1e39", 400,
       R"(TEcho.Halve: parameter \"value\" is out of range, 1e+39 does not fit in a float)"},
      {"a uint8 at its top", "/appserver/rest/TEcho/Repeat/ab/255", 200, nullptr},
      {"a uint8 above", "/appserver/rest/TEcho/Repeat/ab/256", 400,
       R"(TEcho.Repeat: parameter \"times\" is out of range, 256 does not fit between 0 and 255)"},
      {"a uint8 below", "/appserver/rest/TEcho/Repeat/ab/-1", 400, "-1 does not fit between 0 and 255"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const THttpTestResponse response = Call("GET", testCase.Target);
    // Refusals are handled first, and they use Expected unchecked, so a null Expected is allowed
    // only in a row with status 200.
    if (testCase.Status != 200) {
      ExpectJsonError(response, testCase.Status);
      EXPECT_NE(response.Body.find(testCase.Expected), std::string::npos) << response.Body;
    } else if (testCase.Expected != nullptr) {
      // The null test above guards this line, as comparing a std::string with a null pointer is
      // undefined. A row with null checks the status alone.
      EXPECT_EQ(response.Body, testCase.Expected);
    } else {
      EXPECT_EQ(response.Status, 200) << response.Body;
    }
  }
}

// JSON leaves a repeated name open; a proxy in front may read the first
// where the server reads the last, so requests that repeat one are refused.
TEST_F(WebProtocol, RepeatedMembersAreRefused) {
  // The values are chosen so that picking either occurrence would not give a 400. For
  // {"a":1,"b":2,"a":40} the first a gives 3 and the last gives 42, both successes, so a 400 can
  // come only from noticing the repeat. Repeated is the name the message must quote.
  struct {
    const char* Name;
    const char* Target;
    const char* Body;
    const char* Repeated;
  } cases[] = {
      {"tunnel method twice", "/appserver/tunnel",
       R"({"method":"close","params":[1,null,"AppServer.ServerMethod","TEcho.Add"],"method":"prepare"})", "method"},
      {"tunnel params twice", "/appserver/tunnel",
       R"({"method":"prepare","params":[1,null,"AppServer.ServerMethod","TNope.Run"],"params":[1,null,"AppServer.ServerMethod","TEcho.Add"]})",
       "params"},
      {"named argument twice", "/appserver/rest/TEcho/Add", R"({"a":1,"b":2,"a":40})", "a"},
      {"named argument twice after the path", "/appserver/rest/TEcho/Add/1", R"({"b":1,"b":41})", "b"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const THttpTestResponse response = Call("POST", testCase.Target, testCase.Body);
    ExpectJsonError(response, 400);
    // Builds the fragment \"a\" twice with its backslashes, since the message is searched inside
    // the raw JSON body.
    EXPECT_NE(response.Body.find(std::string("\\\"") + testCase.Repeated + "\\\" twice"), std::string::npos)
        << response.Body;
  }
  // A repeat inside an argument's own JSON is the method's to read.
  EXPECT_EQ(Call("POST", "/appserver/rest/TEcho/Add", "[1,2]").Body, R"({"result":[3]})");
}

// Allow is a list of tokens, each a verb the path serves, the preflight's
// OPTIONS included.
TEST_F(WebProtocol, AllowListsEveryServedVerb) {
  // Allowed is a set, so the order in which the server lists the verbs is free, but a missing or
  // an extra verb fails the row.
  struct {
    const char* Method;
    const char* Target;
    std::set<std::string> Allowed;
  } cases[] = {
      {"PATCH", "/appserver/rest/TEcho/Echo/x", {"GET", "POST", "PUT", "DELETE", "OPTIONS"}},
      {"GET", "/appserver/tunnel", {"POST", "OPTIONS"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Target);
    const THttpTestResponse response = Call(testCase.Method, testCase.Target);
    ExpectJsonError(response, 405);
    std::set<std::string> allowed;
    const std::string allow = response.Header("allow");
    // Splits the header at its commas. For "POST, OPTIONS", 13 characters long, the first pass
    // takes 0 to 4 and the second takes 5 to 13; start then becomes 14 and the loop ends. The
    // bound is <= so that an empty header or a trailing comma still yields one empty token, which
    // the check below reports.
    for (std::size_t start = 0; start <= allow.size();) {
      // find returns npos after the last comma; min turns that into the end of the header, and it
      // keeps end + 1 from wrapping round to 0 and looping forever.
      const std::size_t end = std::min(allow.find(',', start), allow.size());
      std::string token = allow.substr(start, end - start);
      // For a token of blanks only, find_first_not_of returns npos and the whole token is erased,
      // so it is caught as empty.
      token.erase(0, token.find_first_not_of(' '));
      EXPECT_FALSE(token.empty() || token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
          << "not a verb: \"" << token << "\" in " << allow;
      allowed.insert(token);
      start = end + 1;
    }
    EXPECT_EQ(allowed, testCase.Allowed) << allow;
  }
}

// The bridge runs in this process, so the test can shorten the timeout on the session manager
// directly instead of waiting out the normal one.
TEST_F(WebProtocol, IdleSessionsExpire) {
  TSessionManager& sessions = TSessionManager::Instance();
  // The manager is shared by every test in the process, so its setting is kept here and put back
  // at the end.
  const auto previous = sessions.GetIdleTimeout();
  const std::chrono::milliseconds timeout(100);
  // Set before the session is opened, so that the short limit holds from its first moment.
  sessions.SetIdleTimeout(timeout);
  const std::string session = SessionIdOf(Call("POST", "/appserver/rest/TOrders/Add/plum"));
  // Taken after the answer has arrived, so it is no earlier than the server's own last use of the
  // session. Waiting twice the timeout, 200 ms, from here leaves a margin for timer granularity.
  const auto lastUse = std::chrono::steady_clock::now();
  // Any call in the session would keep it alive, so only the clock is watched.
  ASSERT_TRUE(WaitFor([&] { return std::chrono::steady_clock::now() - lastUse > 2 * timeout; }));
  const THttpTestResponse after = Call("GET", "/appserver/rest/TOrders/Count", "", session);
  // An expired id is treated like an unknown one: the call succeeds in a new session, and the
  // count is 0 where the old session would have said 1.
  EXPECT_NE(SessionIdOf(after), session);
  EXPECT_EQ(after.Body, R"({"result":[0]})");
  // Without this, sessions in later tests could expire between two of their calls.
  sessions.SetIdleTimeout(previous);
}

// Walks one command through its life in order: prepare returns a handle, execute uses it, close
// ends it. The refusals in between check that the handle is bound to its session and that a failed
// execute doesn't use it up.
TEST_F(WebProtocol, TunnelPreparesExecutesAndCloses) {
  const THttpTestResponse prepared =
      Tunnel(R"({"method":"prepare","params":[7,null,"AppServer.ServerMethod","TEcho.Add"]})");
  ASSERT_EQ(prepared.Status, 200) << prepared.Body;
  const std::string session = SessionIdOf(prepared);
  const json::value command = json::parse(prepared.Body).at("result").at(0);
  // The handle is read from the answer, as a client must do, and not assumed from the request.
  const std::int64_t handle = command.at("handle").as_int64();
  // Compared as serialized text, which fixes the order of the parameters and also the order of the
  // members within each one.
  EXPECT_EQ(json::serialize(command.at("parameters")),
            R"([{"name":"a","type":"integer"},{"name":"b","type":"integer"}])");
  EXPECT_EQ(command.at("resultType").as_string(), "integer");

  // The first element of params is the handle and the rest are the arguments in order, so
  // [handle,20,22] calls Add with 20 and 22.
  const std::string execute = R"({"method":"execute","params":[)" + std::to_string(handle) + R"(,20,22]})";
  const THttpTestResponse executed = Tunnel(execute, session);
  EXPECT_EQ(executed.Status, 200) << executed.Body;
  EXPECT_EQ(executed.Body, R"({"result":[42]})");
  EXPECT_EQ(executed.Header("access-control-allow-origin"), "*");

  ExpectJsonError(Tunnel(execute), 404);  // the handle belongs to the session
  // One argument short gives 400 and not 404, since the handle itself is found. The close that
  // follows still succeeds, so the command survived the bad call.
  ExpectJsonError(Tunnel(R"({"method":"execute","params":[)" + std::to_string(handle) + R"(,20]})", session), 400);

  const THttpTestResponse closed = Tunnel(R"({"method":"close","params":[)" + std::to_string(handle) + "]}", session);
  EXPECT_EQ(closed.Body, R"({"result":[]})");
  EXPECT_EQ(closed.Header("access-control-allow-origin"), "*");
  // The same request that returned 42 now gets 404, in the same session, because its handle is
  // closed.
  ExpectJsonError(Tunnel(execute, session), 404);
}

// The statuses separate two kinds of refusal: 404 for a well-formed prepare whose class or method
// doesn't exist, 400 for a request that is wrong in itself. The command type is matched by case,
// so its lower-case spelling falls in the second group.
TEST_F(WebProtocol, TunnelRefusesWhatItCannotServe) {
  struct {
    const char* Name;
    const char* Body;
    int Status;
  } cases[] = {
      {"unknown class", R"({"method":"prepare","params":[1,0,"AppServer.ServerMethod","TNope.Run"]})", 404},
      {"unknown method", R"({"method":"prepare","params":[1,0,"AppServer.ServerMethod","TEcho.Run"]})", 404},
      {"other command type", R"({"method":"prepare","params":[1,0,"appserver.servermethod","TEcho.Echo"]})", 400},
      {"unknown tunnel method", R"({"method":"launch","params":[]})", 400},
      {"handle not a number", R"({"method":"execute","params":["one"]})", 400},
      {"params not an array", R"({"method":"prepare","params":"TEcho.Echo"})", 400},
      {"not an object", "[]", 400},
      {"empty body", "", 400},
      {"non-finite number", R"({"method":"execute","params":[1,-1e9999]})", 400},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    ExpectJsonError(Tunnel(testCase.Body), testCase.Status);
  }
  // Checked outside the table because Tunnel can only send POST.
  ExpectJsonError(Call("GET", "/appserver/tunnel"), 405);
}

// Sends each file to the tunnel and to REST, since both take JSON bodies and both must answer 400
// with a proper error body.
TEST_F(WebProtocol, EveryMalformedJsonFileIsABadRequest) {
  const std::filesystem::path directory = std::filesystem::path(APPSERVER_SOURCE_DIR) / "tests/data/json";
  std::size_t sent = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    // Only files whose names start with n_ are sent; anything else in the directory is skipped.
    if (!entry.path().filename().string().starts_with("n_")) continue;
    SCOPED_TRACE(entry.path().filename().string());
    // Binary mode keeps the bytes as they are in the file; text mode on Windows would translate
    // line ends and could stop early at a Ctrl-Z byte.
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string body{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ExpectJsonError(Tunnel(body), 400);
    ExpectJsonError(Call("POST", "/appserver/rest/TEcho/Echo", body), 400);
    ++sent;
  }
  // A directory without matching files would let the loop pass with nothing tested, so a minimum
  // number of requests is demanded.
  EXPECT_GT(sent, 100u);
}

}  // namespace
