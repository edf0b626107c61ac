// Which answers a page on another origin may read, over real HTTP on
// loopback: every kind of answer the host gives, the handler's and the
// server's own, with the cross-origin headers it carries, in one table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/web/Web.Test.Packages.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

namespace {

// Connection: close makes the server end the connection after its answer, so HttpRawExchange
// returns then instead of waiting out its timeout. Content-Length goes out even for an empty body,
// as 0.
std::string Request(const std::string& aMethod, const std::string& aTarget, const std::string& aBody = {}) {
  return aMethod + " " + aTarget + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
         std::to_string(aBody.size()) + "\r\n\r\n" + aBody;
}

// Both arguments are pasted into the JSON unescaped, so they must hold no quote or backslash.
// Prepare("TEcho.Echo") gives
// {"method":"prepare","params":[1,0,"AppServer.ServerMethod","TEcho.Echo"]}.
std::string Prepare(const std::string& aTarget, const std::string& aCommandType = "AppServer.ServerMethod") {
  return R"({"method":"prepare","params":[1,0,")" + aCommandType + R"(",")" + aTarget + R"("]})";
}

// The value of a header in a raw answer, empty when it has none.
std::string HeaderOf(const std::string& aAnswer, const std::string& aName) {
  // The + 2 keeps the line break that ends the last header, which the search for the value's end
  // needs; the body is cut off so that its text cannot pass for a header. Without a blank line,
  // npos + 2 wraps to 1 and leaves one character at most, in which no header is found.
  const std::string head = aAnswer.substr(0, aAnswer.find("\r\n\r\n") + 2);
  // The leading line break ties the name to the start of a line, so a longer name ending in aName
  // does not match. Case counts: aName must be spelled as the server sends it.
  const std::size_t start = head.find("\r\n" + aName + ": ");
  if (start == std::string::npos) return {};
  // The 4 covers the line break before the name and the ": " after it: for the 22 letters of
  // access-control-max-age the value begins 26 past start.
  const std::size_t value = start + aName.size() + 4;
  return head.substr(value, head.find("\r\n", value) - value);
}

// The rows go in turn to one server, none with a session header, which is why a well-formed
// execute or close of handle 1 expects 404. Where the class or the endpoint can be told from the
// request, even a refusal is readable from another origin; a prepare of ".Run" names no class and
// carries no such header.
TEST(CrossOrigin, EveryKindOfAnswerCarriesTheHeadersOfThePolicy) {
  // Port 0 lets the system pick a free port, so the number to connect to has to be read back from
  // the bridge.
  TWebBridge_Beast bridge(AppServerWebModuleClass, 0);
  const std::uint16_t port = bridge.GetBridge().GetListeningPort();
  // Only the length is announced and no body byte follows, so the 413 has to come from the headers
  // alone.
  const std::string largeBody = "Content-Length: 9000000\r\n\r\n";
  // The target is short and complete here, so the 431 can still follow the tunnel's policy; the
  // row whose target itself is 20000 characters long expects no header.
  const std::string largeHeader = "X-Big: " + std::string(20000, 'x') + "\r\n\r\n";
  const std::string restMethods = "GET, POST, PUT, DELETE, OPTIONS";
  struct {
    const char* Name;
    std::string Bytes;
    int Status;
    bool AnyOrigin;
    // Left empty by rows that expect no preflight headers, among them the OPTIONS request for
    // /index.html. Filling it also makes the loop expect the allowed headers and the max age.
    std::string AllowMethods = {};  // a preflight's offer
  } cases[] = {
      // REST: every request whose path names a server class.
      {"REST call", Request("GET", "/appserver/rest/TEcho/Echo/x"), 200, true},
      {"REST argument refused", Request("GET", "/appserver/rest/TEcho/Add/x/1"), 400, true},
      {"REST unknown method", Request("GET", "/appserver/rest/TEcho/Shout"), 404, true},
      {"REST unknown class", Request("GET", "/appserver/rest/TNope/Echo"), 404, true},
      {"REST class name not folded", Request("GET", "/appserver/rest/techo/Echo/x"), 404, true},
      {"REST verb not served", Request("PATCH", "/appserver/rest/TEcho/Echo/x"), 405, true},
      {"REST method fails", Request("GET", "/appserver/rest/TEcho/Fail/x"), 500, true},
      {"REST path that names no class", Request("GET", "/appserver/rest/"), 404, false},
      {"REST context further in, as the module finds it", Request("GET", "/x/appserver/rest/TEcho/Echo/x"), 404, true},
      // The tunnel: a prepare of a server method, and execute and close.
      {"prepare", Request("POST", "/appserver/tunnel", Prepare("TEcho.Echo")), 200, true},
      {"PREPARE in capitals", Request("POST", "/appserver/tunnel", R"({"method":"PREPARE","params":[1,0,"AppServer.ServerMethod","TEcho.Echo"]})"), 200, true},
      {"prepare of an unknown class", Request("POST", "/appserver/tunnel", Prepare("TNope.Run")), 404, true},
      {"prepare without a method name", Request("POST", "/appserver/tunnel", Prepare("TEcho")), 400, true},
      {"prepare sent with GET", Request("GET", "/appserver/tunnel", Prepare("TEcho.Echo")), 405, true},
      {"execute", Request("POST", "/appserver/tunnel", R"({"method":"execute","params":[1,"x"]})"), 404, true},
      {"close", Request("POST", "/appserver/tunnel", R"({"method":"Close","params":[1]})"), 404, true},
      {"execute without params", Request("POST", "/appserver/tunnel", R"({"method":"execute"})"), 400, true},
      {"execute sent with GET", Request("GET", "/appserver/tunnel", R"({"method":"execute","params":[1]})"), 405, false},
      {"prepare that names no class", Request("POST", "/appserver/tunnel", Prepare(".Run")), 400, false},
      {"prepare of another command type", Request("POST", "/appserver/tunnel", Prepare("TEcho.Echo", "appserver.servermethod")), 400, false},
      {"prepare with params no array", Request("POST", "/appserver/tunnel", R"({"method":"prepare","params":1})"), 400, false},
      {"prepare with three params", Request("POST", "/appserver/tunnel", R"({"method":"prepare","params":[1,0,"AppServer.ServerMethod"]})"), 400, false},
      {"unknown tunnel method", Request("POST", "/appserver/tunnel", R"({"method":"launch","params":[]})"), 400, false},
      {"method no string", Request("POST", "/appserver/tunnel", R"({"method":["execute"],"params":[1]})"), 400, false},
      {"a member twice", Request("POST", "/appserver/tunnel", R"({"method":"execute","method":"close","params":[1]})"), 400, false},
      {"empty tunnel body", Request("POST", "/appserver/tunnel"), 400, false},
      {"malformed tunnel body", Request("POST", "/appserver/tunnel", "{\"method\":"), 400, false},
      {"tunnel GET", Request("GET", "/appserver/tunnel"), 405, false},
      // Preflights: the REST verbs on REST paths, the tunnel's on the tunnel.
      {"REST preflight", Request("OPTIONS", "/appserver/rest/TEcho/Echo/x"), 204, true, restMethods},
      {"preflight of a REST path that names no class", Request("OPTIONS", "/appserver/rest/"), 204, true, restMethods},
      {"tunnel preflight", Request("OPTIONS", "/appserver/tunnel"), 204, true, "POST, OPTIONS"},
      {"preflight elsewhere", Request("OPTIONS", "/index.html"), 404, false},
      // The host's readable endpoints, every answer; the others none.
      {"health", Request("GET", "/appserver/health"), 200, true},
      {"health with another verb", Request("POST", "/appserver/health"), 405, true},
      {"description", Request("GET", "/appserver/openapi.json"), 200, true},
      {"description with another verb", Request("DELETE", "/appserver/openapi.json"), 405, true},
      {"metrics", Request("GET", "/appserver/metrics"), 200, false},
      {"elsewhere", Request("GET", "/index.html"), 404, false},
      // What the server refuses by itself on those paths (its stop: Host.Endpoints.Test).
      {"REST body too large", "POST /appserver/rest/TEcho/Echo HTTP/1.1\r\nHost: a\r\n" + largeBody, 413, true},
      {"REST body too large, no class", "POST /appserver/rest/ HTTP/1.1\r\nHost: a\r\n" + largeBody, 413, true},
      {"tunnel header too large", "POST /appserver/tunnel HTTP/1.1\r\nHost: a\r\n" + largeHeader, 431, true},
      {"tunnel invalid Host", "POST /appserver/tunnel HTTP/1.1\r\nHost: a b\r\n\r\n", 400, true},
      {"tunnel coding not served", "POST /appserver/tunnel HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, true},
      {"health invalid Host", "GET /appserver/health HTTP/1.1\r\nHost: a b\r\n\r\n", 400, true},
      {"target too long to read", "GET /appserver/rest/" + std::string(20000, 'x') + " HTTP/1.1\r\n\r\n", 431, false},
      {"body too large elsewhere", "POST /elsewhere HTTP/1.1\r\nHost: a\r\n" + largeBody, 413, false},
      {"malformed request line", "GET\r\nHost: a\r\n\r\n", 400, false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // A new connection per row keeps a refusal that closes its connection from touching the next
    // row.
    const std::string answer = HttpRawExchange(port, testCase.Bytes);
    // Position 0 demands that the answer begin with the status line, and the space after the
    // number ends the code. The message shows 300 characters at most.
    EXPECT_EQ(answer.find("HTTP/1.1 " + std::to_string(testCase.Status) + " "), 0u) << answer.substr(0, 300);
    // HeaderOf gives "" for a missing header, so a row without AnyOrigin passes when the header is
    // absent.
    EXPECT_EQ(HeaderOf(answer, "access-control-allow-origin"), testCase.AnyOrigin ? "*" : "");
    EXPECT_EQ(HeaderOf(answer, "access-control-allow-methods"), testCase.AllowMethods);
    const bool preflight = !testCase.AllowMethods.empty();
    // A page must be allowed X-AppServer-Session to send its session back, and Content-Type to
    // post JSON, which browsers do not let through without a preflight.
    EXPECT_EQ(HeaderOf(answer, "access-control-allow-headers"), preflight ? "Content-Type, X-AppServer-Session" : "");
    EXPECT_EQ(HeaderOf(answer, "access-control-max-age"), preflight ? "600" : "");
    // Browsers refuse "*" for requests with credentials, so no row may offer them.
    EXPECT_EQ(HeaderOf(answer, "access-control-allow-credentials"), "");
  }
}

}  // namespace
