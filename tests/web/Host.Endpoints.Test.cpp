// The host's own endpoints over real HTTP, with the example packages: the
// health while serving and while a stop drains, the description of every
// server method, each switched off, and appserver-catalog --openapi
// printing the very document that is served. None of them starts a session.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/methods/Session.Manager.h"
#include "tests/platform/http/HTTP.Test.Connection.h"
#include "tests/support/Child.Process.h"
#include "tests/web/Web.Test.Packages.h"
#include "web/AppServer.Host.Endpoints.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// The tests talk to a real bridge over sockets. Serve puts the endpoint options in place, starts
// the bridge and keeps its port, and the tests send their requests to that port. The options live
// outside the fixture, so they must be set before the bridge starts and put back after it is gone.
// The description test walks the ExampleMethods table and compares each row with the served JSON
// through ExpectResult and TypeOf.
class HostEndpoints : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which FPort then holds. A test that serves twice must
  // reset FBridge in between, because make_unique builds the new bridge before the assignment
  // destroys the old one.
  void Serve(const THostEndpointOptions& aOptions = {}) {
    SetHostEndpointOptions(aOptions);
    FBridge = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, 0);
    FPort = FBridge->GetBridge().GetListeningPort();
  }
  void TearDown() override {
    // The bridge goes first, so no server is running while the options return to their defaults.
    // In the drain test it is already gone, and resetting an empty pointer does nothing.
    FBridge.reset();
    SetHostEndpointOptions({});
  }

  // GET aPath: a JSON answer that starts no session.
  THttpTestResponse GetStartingNoSession(const std::string& aPath) const {
    // The count is compared with its value before the request, not with 0, so sessions that
    // already exist do not disturb the check.
    const std::size_t sessions = TSessionManager::Instance().GetSessionCount();
    THttpTestResponse response = HttpRequest(FPort, "GET", aPath);
    EXPECT_EQ(response.Header("content-type"), "application/json");
    EXPECT_EQ(SessionIdOf(response), "");
    EXPECT_EQ(TSessionManager::Instance().GetSessionCount(), sessions);
    return response;
  }

  // Destroying the bridge stops the server, which is how the drain test triggers a stop.
  std::unique_ptr<TWebBridge_Beast> FBridge;
  std::uint16_t FPort = 0;
};

// The operations that the example packages' methods must have.
struct TExpectedMethod {
  std::string Class;
  std::string Method;
  std::vector<std::pair<std::string, std::string>> Parameters;  // name, JSON Schema type ("" for any)
  std::string ResultType;                                       // JSON Schema type, "" for any, "void"
};
// The types are written as TypeOf returns them, so "integer uint8" stands for type "integer" with
// format "uint8". Parameters stand in path order, since the GET path is built from them. The table
// must be complete: the path count at the end of the description test fails when a described
// method has no row here.
const std::vector<TExpectedMethod> ExampleMethods = {
    {"TEcho", "Echo", {{"text", "string"}}, "string"},
    {"TEcho", "Add", {{"a", "integer int64"}, {"b", "integer int64"}}, "integer int64"},
    {"TEcho", "Divide", {{"dividend", "number double"}, {"divisor", "number double"}}, "number double"},
    {"TEcho", "Halve", {{"value", "number double"}}, "number double"},
    {"TEcho", "Repeat", {{"text", "string"}, {"times", "integer uint8"}}, "string"},
    {"TEcho", "Sleep", {{"milliseconds", "integer int64"}}, "void"},
    {"TEcho", "Fail", {{"message", "string"}}, "void"},
    {"TOrders", "Add", {{"item", "string"}}, "void"},
    {"TOrders", "List", {}, ""},
    {"TOrders", "Count", {}, "integer int64"},
};

// The range an integer of each format the example packages use must give.
const std::map<std::string, std::pair<json::value, json::value>> IntegerRanges = {
    {"int64", {json::value(std::numeric_limits<std::int64_t>::min()), json::value(std::numeric_limits<std::int64_t>::max())}},
    {"uint8", {json::value(0), json::value(255)}},
};

// "<type> <format>" of a schema, or its type alone; an integer's range is
// checked on the way.
std::string TypeOf(const json::value& aSchema) {
  // A schema {"type":"string"} gives "string", one with type "number" and format "double" gives
  // "number double", and one without a type gives "".
  const json::object& schema = aSchema.as_object();
  const json::value* type = schema.if_contains("type");
  if (type == nullptr) return "";
  const json::value* format = schema.if_contains("format");
  if (format == nullptr) return std::string(type->as_string());
  if (*type == "integer") {
    const auto range = IntegerRanges.find(std::string(format->as_string()));
    // A format without a row fails the test instead of passing unchecked, so a new integer width
    // in the packages needs its range in the table.
    if (range == IntegerRanges.end()) {
      ADD_FAILURE() << "an integer of format " << format->as_string() << " that the table does not know";
    } else {
      // A missing bound reads as null, which equals no number, so it shows up as a failed
      // comparison and not as an exception from at().
      const auto bound = [&](const char* aName) { return schema.contains(aName) ? schema.at(aName) : json::value(); };
      EXPECT_EQ(bound("minimum"), range->second.first) << format->as_string();
      EXPECT_EQ(bound("maximum"), range->second.second) << format->as_string();
    }
  }
  return std::string(type->as_string()) + " " + std::string(format->as_string());
}

void ExpectResult(const json::object& aOperation, const std::string& aResultType) {
  // at() throws when a member is missing, which GoogleTest reports as a failure of the test.
  const json::value& schema =
      aOperation.at("responses").at("200").at("content").at("application/json").at("schema");
  const json::object& result = schema.at("properties").at("result").as_object();
  // The result is described as an array: a void method allows no items, any other has its value
  // described by the first prefix item.
  if (aResultType == "void") {
    EXPECT_EQ(result.at("maxItems"), 0);
  } else {
    EXPECT_EQ(TypeOf(result.at("prefixItems").at(0)), aResultType);
  }
  for (const char* status : {"400", "404", "500", "503"}) {
    EXPECT_TRUE(aOperation.at("responses").as_object().contains(status)) << status;
  }
  // The session header comes last, which lets the caller match the path parameters by index from
  // 0.
  EXPECT_EQ(aOperation.at("parameters").as_array().back().at("$ref"), "#/components/parameters/Session");
}

}  // namespace

TEST_F(HostEndpoints, HealthCountsThePackagesAndServerClassesAndStartsNoSession) {
  Serve();
  const THttpTestResponse response = GetStartingNoSession("/appserver/health");
  EXPECT_EQ(response.Status, 200);
  // Both sides are parsed, so neither the order of the members nor white space matters.
  EXPECT_EQ(json::parse(response.Body), json::parse(R"({"status":"serving","packages":2,"serverClasses":2})"));
  EXPECT_EQ(HttpRequest(FPort, "HEAD", "/appserver/health").Status, 200);
  const THttpTestResponse post = HttpRequest(FPort, "POST", "/appserver/health");
  EXPECT_EQ(post.Status, 405);
  EXPECT_EQ(post.Header("allow"), "GET, HEAD");
}

TEST_F(HostEndpoints, HealthSaysStoppingWhileAStopDrains) {
  Serve();
  // A call in flight holds the stop in its drain.
  THTTPTestConnection slow(FPort);
  slow.Send(RawRequest("GET", "/appserver/rest/TEcho/Sleep/1500"));
  // Waiting for the session shows that the call has reached the server before the stop begins. The
  // count must be exactly 1, so no other session may exist at this point.
  ASSERT_TRUE(WaitFor([] { return TSessionManager::Instance().GetSessionCount() == 1; }));
  // A health check under way, whose header is not complete yet, and an idle
  // connection, which the stop closes once it refuses requests.
  THTTPTestConnection health(FPort);
  // The blank line that ends an HTTP header is held back, so the server cannot answer this request
  // yet.
  health.Send("GET /appserver/health HTTP/1.1\r\nHost: a\r\n");
  THTTPTestConnection idle(FPort);
  idle.Send(RawRequest("GET", "/appserver/health"));
  ASSERT_EQ(idle.ReadResponse().Status, 200);

  // The reset lasts as long as the drain, so it runs on its own thread while this one goes on
  // talking to the server. The future's destructor waits for that thread, so even an early return
  // from an ASSERT does not let TearDown touch FBridge at the same time.
  auto stopping = std::async(std::launch::async, [this] { FBridge.reset(); });
  // The close of the idle connection is the sign that the stop has begun. Completing the health
  // request earlier could still get the answer "serving".
  ASSERT_TRUE(idle.WaitForClose(5s));
  health.Send("\r\n");
  const THttpTestResponse answer = health.ReadResponse();
  EXPECT_EQ(answer.Status, 503);
  EXPECT_EQ(answer.Body, R"({"status":"stopping"})");
  EXPECT_EQ(answer.Header("connection"), "close");
  EXPECT_EQ(answer.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(slow.ReadResponse().Status, 200) << "the call in flight got its grace";
  EXPECT_EQ(stopping.wait_for(15s), std::future_status::ready);
}

TEST_F(HostEndpoints, DescriptionHasEveryMethodAsGetAndPostWithItsTypes) {
  Serve();
  const THttpTestResponse response = GetStartingNoSession("/appserver/openapi.json");
  ASSERT_EQ(response.Status, 200);
  EXPECT_EQ(response.Header("access-control-allow-origin"), "*");

  const json::value document = json::parse(response.Body);
  EXPECT_EQ(document.at("openapi"), "3.1.0");
  EXPECT_TRUE(document.at("info").at("license").at("name").is_string());
  const json::object& session = document.at("components").at("parameters").at("Session").as_object();
  EXPECT_EQ(session.at("name"), "X-AppServer-Session");
  EXPECT_EQ(session.at("in"), "header");
  const json::object& paths = document.at("paths").as_object();
  std::size_t pathCount = 0;
  for (const TExpectedMethod& expected : ExampleMethods) {
    SCOPED_TRACE(expected.Class + "." + expected.Method);
    const std::string postPath = "/appserver/rest/" + expected.Class + "/" + expected.Method;
    std::string getPath = postPath;
    // For TEcho.Add this gives "/appserver/rest/TEcho/Add/{a}/{b}", while the POST path stays
    // "/appserver/rest/TEcho/Add".
    for (const auto& [name, type] : expected.Parameters) getPath += "/{" + name + "}";
    // Without parameters GET and POST share one path. Eight methods of the table have parameters
    // and two have none, so the total is 8 * 2 + 2 = 18.
    pathCount += getPath == postPath ? 1 : 2;
    ASSERT_TRUE(paths.contains(getPath)) << getPath;
    ASSERT_TRUE(paths.contains(postPath)) << postPath;

    const json::object& get = paths.at(getPath).at("get").as_object();
    ExpectResult(get, expected.ResultType);
    const json::array& parameters = get.at("parameters").as_array();
    // The extra one is the session header. The check must stop the test, as the loop below indexes
    // by the expected size.
    ASSERT_EQ(parameters.size(), expected.Parameters.size() + 1);
    for (std::size_t index = 0; index < expected.Parameters.size(); ++index) {
      EXPECT_EQ(parameters[index].at("name").as_string(), expected.Parameters[index].first);
      EXPECT_EQ(parameters[index].at("in"), "path");
      EXPECT_EQ(TypeOf(parameters[index].at("schema")), expected.Parameters[index].second);
    }

    const json::object& post = paths.at(postPath).at("post").as_object();
    ExpectResult(post, expected.ResultType);
    if (expected.Parameters.empty()) {
      EXPECT_FALSE(post.contains("requestBody"));
      continue;
    }
    const json::value& body = post.at("requestBody").at("content").at("application/json").at("schema");
    // The number of required names equals the number of parameters, and the loop below finds each
    // parameter among the properties.
    ASSERT_EQ(body.at("required").as_array().size(), expected.Parameters.size());
    for (const auto& [name, type] : expected.Parameters) {
      EXPECT_EQ(TypeOf(body.at("properties").at(name)), type) << name;
    }
  }
  EXPECT_EQ(paths.size(), pathCount) << "only the example methods are described";
}

TEST_F(HostEndpoints, EachEndpointCanBeSwitchedOff) {
  struct {
    const char* Name;
    THostEndpointOptions Options;
    int HealthStatus;
    int DescriptionStatus;
  } cases[] = {
      {"health off", {.Health = false}, 404, 200},
      {"description off", {.Description = false}, 200, 404},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // The designated initialisers leave the other options at their defaults, so each case also
    // shows that the other endpoint still answers.
    Serve(testCase.Options);
    EXPECT_EQ(HttpRequest(FPort, "GET", "/appserver/health").Status, testCase.HealthStatus);
    EXPECT_EQ(HttpRequest(FPort, "GET", "/appserver/openapi.json").Status, testCase.DescriptionStatus);
    // The old bridge must be gone before the next case changes the options.
    FBridge.reset();
  }
}

TEST_F(HostEndpoints, TheCatalogToolPrintsTheDocumentThatIsServed) {
  Serve();
  const THttpTestResponse served = HttpRequest(FPort, "GET", "/appserver/openapi.json");
  const TProgramRun run =
      RunProgram(std::filesystem::path(APPSERVER_BIN_DIR) / ("appserver-catalog" APPSERVER_EXECUTABLE_SUFFIX),
                 {"--openapi", APPSERVER_BIN_DIR});
  EXPECT_EQ(run.ExitCode, 0) << run.Errors;
  // One line, which ends in CR LF on Windows.
  const std::string output = run.Output.substr(0, run.Output.find_last_not_of("\r\n") + 1);
  // This compares text, not parsed JSON, so the tool and the server must also agree on member
  // order and spacing.
  EXPECT_EQ(output, served.Body);
}
