// The dispatcher module on its own, with the real catalog packages: which
// requests register a server class and what a module keeps. Which answers
// carry the cross-origin header is the server's policy (Cross.Origin.Test).
#include <gtest/gtest.h>

#include "platform/methods/Method.Server.h"
#include "platform/methods/Server.Class.h"
#include "tests/web/Web.Test.Packages.h"
#include "web/AppServer.WebDispatcher.h"

namespace {

// The method comes first here, so that rows can vary its spelling as well as the command type. The
// parts are pasted in unescaped: none may hold a quote or backslash.
std::string Prepare(const std::string& aMethod, const std::string& aCommandType, const std::string& aTarget) {
  return R"({"method":")" + aMethod + R"(","params":[1,0,")" + aCommandType + R"(",")" + aTarget + R"("]})";
}

// Registration and answer are checked separately because they do not go together. A prepare of
// "TOrders" without a dot registers the class and still gets 400, a REST preflight registers it
// and gets 204, and /x/appserver/rest/TEcho/Echo/hi registers TEcho although the path is answered
// with 404.
TEST(DispatcherModule, RegistersExactlyTheAddressedServerClasses) {
  struct {
    const char* Name;
    const char* Method;
    const char* Path;
    std::string Body;
    // False also covers names that were looked up in vain: TNope, and torders, whose case differs
    // from the class's.
    bool Registered;  // a server class registered
    int Status;
  } cases[] = {
      {"REST call", "GET", "/appserver/rest/TOrders/List", "", true, 200},
      {"REST call with an argument", "GET", "/appserver/rest/TEcho/Echo/hi", "", true, 200},
      {"REST marker inside another path", "GET", "/x/appserver/rest/TEcho/Echo/hi", "", true, 404},
      {"outside the contexts", "GET", "/other/rest/TEcho/Echo/hi", "", false, 404},
      {"path ends at the REST context", "GET", "/appserver/rest/", "", false, 404},
      {"class name is not folded", "GET", "/appserver/rest/torders/List", "", false, 404},
      {"unknown class", "GET", "/appserver/rest/TNope/Run", "", false, 404},
      {"tunnel prepare", "POST", "/appserver/tunnel", Prepare("prepare", "AppServer.ServerMethod", "TOrders.List"),
       true, 200},
      {"tunnel PREPARE in capitals", "POST", "/appserver/tunnel",
       Prepare("PREPARE", "AppServer.ServerMethod", "TOrders.List"), true, 200},
      {"prepare of an unknown class", "POST", "/appserver/tunnel",
       Prepare("prepare", "AppServer.ServerMethod", "TNope.Run"), false, 404},
      {"command type in small letters", "POST", "/appserver/tunnel",
       Prepare("prepare", "appserver.servermethod", "TOrders.List"), false, 400},
      {"fourth parameter starts with a dot", "POST", "/appserver/tunnel",
       Prepare("prepare", "AppServer.ServerMethod", ".List"), false, 400},
      {"fourth parameter without a dot", "POST", "/appserver/tunnel",
       Prepare("prepare", "AppServer.ServerMethod", "TOrders"), true, 400},
      {"empty tunnel body", "POST", "/appserver/tunnel", "", false, 400},
      {"tunnel execute", "POST", "/appserver/tunnel", R"({"method":"execute","params":[1]})", false, 404},
      {"tunnel close", "POST", "/appserver/tunnel", R"({"method":"Close","params":[1]})", false, 404},
      {"unknown tunnel method", "POST", "/appserver/tunnel", R"({"method":"launch","params":[1]})", false, 400},
      {"prepare without params", "POST", "/appserver/tunnel", R"({"method":"prepare"})", false, 400},
      {"prepare with three params", "POST", "/appserver/tunnel",
       R"({"method":"prepare","params":[1,0,"AppServer.ServerMethod"]})", false, 400},
      {"method is not a string", "POST", "/appserver/tunnel", R"({"method":["prepare"],"params":[]})", false,
       400},
      {"REST preflight", "OPTIONS", "/appserver/rest/TEcho/Echo", "", true, 204},
      {"tunnel preflight", "OPTIONS", "/appserver/tunnel", "", false, 204},
      {"preflight of an empty REST name", "OPTIONS", "/appserver/rest/", "", false, 204},
      {"preflight outside the contexts", "OPTIONS", "/other", "", false, 404},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // A new module per row starts with no server class, so the count below is due to this row's
    // request alone.
    TAppServerWebDispatcher module;
    TWebRequest request = MakeWebRequest(testCase.Method, testCase.Path, testCase.Body);
    TWebResponse response;
    module.Dispatch(request, response);
    EXPECT_EQ(response.StatusCode, testCase.Status) << response.Content;
    // The count is compared exactly, so a request that registered a second class would fail too.
    EXPECT_EQ(module.GetServerClassLoader().GetServerClassCount(), testCase.Registered ? 1u : 0u);
  }
}

// Asks for the names directly, without a dispatch. An empty string means that the request
// addresses no class.
TEST(DispatcherModule, DerivesClassNamesLiterally) {
  TAppServerWebDispatcher module;
  // The name ends at the next slash, or at the end of the path as in the line below; what follows
  // it plays no part.
  EXPECT_EQ(module.GetRESTClassName(MakeWebRequest("GET", "/appserver/rest/TOrders/List/7")), "TOrders");
  EXPECT_EQ(module.GetRESTClassName(MakeWebRequest("GET", "/appserver/rest/TOrders")), "TOrders");
  // The context is matched with its case, unlike the tunnel's method word, which is accepted as
  // "Prepare" below.
  EXPECT_EQ(module.GetRESTClassName(MakeWebRequest("GET", "/appserver/REST/TOrders/List")), "");
  // The first dot ends the class name: "TOrders.List.More" gives TOrders, not "TOrders.List".
  EXPECT_EQ(module.GetTunnelClassName(MakeWebRequest(
                "POST", "/appserver/tunnel", Prepare("Prepare", "AppServer.ServerMethod", "TOrders.List.More"))),
            "TOrders");
  // A well-formed prepare counts only on the tunnel's own path; the same kind of body posted to
  // /appserver/rest names nothing.
  EXPECT_EQ(module.GetTunnelClassName(MakeWebRequest(
                "POST", "/appserver/rest", Prepare("prepare", "AppServer.ServerMethod", "TOrders.List"))),
            "");
}

// One module takes all the requests, so anything a failed one left behind would show in the call
// that ends the test.
TEST(DispatcherModule, TypeErrorsFailTheRequestAndTheModuleStaysUsable) {
  TAppServerWebDispatcher module;
  // All three are valid JSON of the wrong shape: an array, a bare string, and an object whose
  // params is no array. They get past the parser and fail where the types are read.
  for (const char* body : {"[1,2]", "\"prepare\"", R"({"method":"prepare","params":{"a":1}})"}) {
    SCOPED_TRACE(body);
    TWebRequest request = MakeWebRequest("POST", "/appserver/tunnel", body);
    TWebResponse response;
    module.Dispatch(request, response);
    EXPECT_EQ(response.StatusCode, 400);
    EXPECT_EQ(response.ContentType, "application/json");
    EXPECT_NE(response.Content.find("\"error\""), std::string::npos) << response.Content;
  }
  // The same module has to serve an ordinary call after the three failures.
  TWebRequest request = MakeWebRequest("GET", "/appserver/rest/TEcho/Echo/still");
  TWebResponse response;
  module.Dispatch(request, response);
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_EQ(response.Content, R"({"result":["still"]})");
}

// Splitting comes first, so an escaped slash cannot make a new argument: "1%2F2" stays one segment
// and decodes to "1/2", which Add refuses as an integer. Decoding runs once: in "%2541" the "%25"
// becomes "%", and the resulting "%41" is left alone.
TEST(DispatcherModule, RESTArgumentsAreSplitBeforeTheyAreDecoded) {
  struct {
    const char* Name;
    const char* Call;  // after /appserver/rest/
    int Status;
    // The failure texts keep their backslashes, since the message puts the segment in quotes and
    // those are escaped inside the JSON answer.
    const char* Expected;  // the whole answer on success, a part of the message on failure
  } cases[] = {
      {"escaped slash stays in its argument", "TEcho/Echo/a%2Fb", 200, R"({"result":["a/b"]})"},
      {"hex digits in small letters", "TEcho/Echo/a%2fb", 200, R"({"result":["a/b"]})"},
      {"escaped percent sign", "TEcho/Echo/%25", 200, R"({"result":["%"]})"},
      {"decoded once only", "TEcho/Echo/%2541", 200, R"({"result":["%41"]})"},
      {"plus is no space", "TEcho/Echo/a+b%20c", 200, R"({"result":["a+b c"]})"},
      {"escaped UTF-8", "TEcho/Echo/%C3%A9", 200, "{\"result\":[\"\xc3\xa9\"]}"},
      {"trailing slash is an empty argument", "TEcho/Echo/", 200, R"({"result":[""]})"},
      {"escaped digits", "TEcho/Add/%31/%32", 200, R"({"result":[3]})"},
      {"escaped slash splits nothing", "TEcho/Add/1%2F2", 400, R"(got \"1/2\")"},
      {"lone percent sign", "TEcho/Echo/%", 400, R"(segment \"%\")"},
      {"one hex digit at the end", "TEcho/Echo/ab%4", 400, R"(segment \"ab%4\")"},
      {"percent sign at the end", "TEcho/Echo/a%", 400, R"(segment \"a%\")"},
      {"no hex digits", "TEcho/Echo/%zz", 400, R"(segment \"%zz\")"},
      {"second digit not hex", "TEcho/Add/1/%4g", 400, R"(segment \"%4g\")"},
      {"percent sign escaping a percent sign", "TEcho/Echo/%%41", 400, R"(segment \"%%41\")"},
  };
  // Shared by all rows, so refused segments are followed by further calls on the same module.
  TAppServerWebDispatcher module;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    TWebRequest request = MakeWebRequest("GET", std::string("/appserver/rest/") + testCase.Call);
    TWebResponse response;
    module.Dispatch(request, response);
    EXPECT_EQ(response.StatusCode, testCase.Status) << response.Content;
    // A success is compared whole, so that an extra or missing argument shows; a failure only has
    // to name the offending segment or value.
    if (testCase.Status == 200) {
      EXPECT_EQ(response.Content, testCase.Expected);
    } else {
      EXPECT_NE(response.Content.find(testCase.Expected), std::string::npos) << response.Content;
    }
  }
}

// The module and its HTTP dispatcher share one reading of a tunnel body per
// request. One request object, refilled for each step, shows that no
// reading outlives its request: each answer is that of the current body.
TEST(DispatcherModule, EachRequestIsServedFromItsOwnBody) {
  // The order matters: prepare yields handle 1, both executes use it, close gives it up, and the
  // last execute must then get 404.
  struct {
    const char* Name;
    std::string Body;
    int Status;
    const char* Expected;  // a part of the answer
  } steps[] = {
      {"type error before dispatch", R"([{"method":"execute","params":[1,"x"]}])", 400, "JSON object"},
      {"prepare", Prepare("prepare", "AppServer.ServerMethod", "TEcho.Echo"), 200, R"("handle":1)"},
      {"execute", R"({"method":"execute","params":[1,"first"]})", 200, R"({"result":["first"]})"},
      {"execute again", R"({"method":"execute","params":[1,"second"]})", 200, R"({"result":["second"]})"},
      {"close", R"({"method":"close","params":[1]})", 200, R"({"result":[]})"},
      {"execute after close", R"({"method":"execute","params":[1,"third"]})", 404, "1"},
  };
  TAppServerWebDispatcher module;
  // Kept outside the loop on purpose: the object and its address stay the same while the body
  // changes, so a reading remembered by request object would answer for an earlier body.
  TWebRequest request = MakeWebRequest("POST", "/appserver/tunnel");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Name);
    request.Body = step.Body;
    TWebResponse response;
    module.Dispatch(request, response);
    EXPECT_EQ(response.StatusCode, step.Status) << response.Content;
    EXPECT_NE(response.Content.find(step.Expected), std::string::npos) << response.Content;
    // The session that an answer hands out is sent with the steps after it; without it, execute
    // would not find the handle that prepare opened. The assignment replaces the whole header
    // list, so one session is carried at a time.
    for (const auto& [name, value] : response.CustomHeaders) {
      if (name == "X-AppServer-Session") request.Headers = {{name, value}};
    }
  }
  // No dispatch lies between these two questions, so the second name can only be right if the body
  // is read anew: TOrders first, then TEcho from the same object.
  request.Body = Prepare("prepare", "AppServer.ServerMethod", "TOrders.List");
  EXPECT_EQ(module.GetTunnelClassName(request), "TOrders");
  request.Body = Prepare("prepare", "AppServer.ServerMethod", "TEcho.Add");
  EXPECT_EQ(module.GetTunnelClassName(request), "TEcho");
}

// Three equal calls leave one registration. Loading again per request would give counts of 3,
// since the loader itself does not look for an earlier load of the name.
TEST(DispatcherModule, RegistersAClassOnceAndAsksTheCatalogOnce) {
  TAppServerWebDispatcher module;
  for (int round = 0; round < 3; ++round) {
    TWebRequest request = MakeWebRequest("GET", "/appserver/rest/TEcho/Echo/again");
    TWebResponse response;
    module.Dispatch(request, response);
    EXPECT_EQ(response.StatusCode, 200);
  }
  EXPECT_EQ(module.GetServerClassLoader().GetServerClassCount(), 1u);
  // This count grows with the classes loaded, not with the methods they offer: it is 1 although
  // TEcho has Echo and Add among others.
  EXPECT_EQ(module.GetServerClassLoader().GetServerMethodsCount(), 1u);
  EXPECT_NE(module.GetServer().GetMethodProvider().GetClassInfo("TEcho"), nullptr);
}

// Both modules stay alive to the end, so the two pointers can be compared: a server class
// destroyed earlier could have its address used again.
TEST(DispatcherModule, EachModuleRegistersItsOwnServerClass) {
  TAppServerWebDispatcher first;
  TAppServerWebDispatcher second;
  for (TAppServerWebDispatcher* module : {&first, &second}) {
    TWebRequest request = MakeWebRequest("GET", "/appserver/rest/TOrders/Count");
    TWebResponse response;
    module->Dispatch(request, response);
    EXPECT_EQ(response.StatusCode, 200);
  }
  // The lookup gives null for a class that is not registered, hence the two assertions before the
  // pointers are compared.
  TServerClass* inFirst = first.GetServer().GetMethodProvider().GetClassInfo("TOrders");
  TServerClass* inSecond = second.GetServer().GetMethodProvider().GetClassInfo("TOrders");
  ASSERT_NE(inFirst, nullptr);
  ASSERT_NE(inSecond, nullptr);
  EXPECT_NE(inFirst, inSecond);
}

// The names differ per round, TNoSuchClass0 to TNoSuchClass4, so an entry kept for each refused
// name would bring the count to 5 instead of 0.
TEST(DispatcherModule, UnknownNamesAreRefusedWithoutGrowingTheLoader) {
  TAppServerWebDispatcher module;
  for (int round = 0; round < 5; ++round) {
    TWebRequest request = MakeWebRequest("GET", "/appserver/rest/TNoSuchClass" + std::to_string(round) + "/Run");
    TWebResponse response;
    module.Dispatch(request, response);
    EXPECT_EQ(response.StatusCode, 404);
    EXPECT_NE(response.Content.find("TNoSuchClass"), std::string::npos) << response.Content;
  }
  EXPECT_EQ(module.GetServerClassLoader().GetServerClassCount(), 0u);
}

// Load makes a new server class per call, even for a name it has loaded before; keeping to one per
// name is left to the caller, as the module does.
TEST(ServerClassLoader, LoadTwiceGivesTwoServerClassesBothOwned) {
  // Declared before the loader and so destroyed after it: the server classes point back to this
  // server.
  TMethodServer server;
  TServerClassLoader loader(server);
  // The reference is used after the second Load, so a loaded server class must keep its address
  // while the loader takes in more.
  TServerClass& first = loader.Load("TEcho");
  TServerClass& second = loader.Load("TEcho");
  EXPECT_NE(&first, &second);
  EXPECT_EQ(first.GetServer(), &server);
  // Only the server class is doubled; both stand for the same implementing class from the catalog.
  EXPECT_EQ(&first.GetImplementingClass(), &second.GetImplementingClass());
  EXPECT_EQ(loader.GetServerClassCount(), 2u);
  EXPECT_EQ(loader.GetServerMethodsCount(), 2u);
}

TEST(ServerClassLoader, AnEmptyLoaderGoesQuietly) {
  TMethodServer server;
  // Held by pointer so that the reset below destroys the loader, with nothing loaded, while its
  // server still exists.
  auto loader = std::make_unique<TServerClassLoader>(server);
  EXPECT_EQ(loader->GetServerClassCount(), 0u);
  loader.reset();
}

}  // namespace
