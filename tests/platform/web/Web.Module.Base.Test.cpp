// The web module base on its own: which of its targets a request reaches, in
// what order, and what a client gets when none serves it or one raises.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/Web.Errors.h"
#include "platform/web/Web.Module.Base.h"

namespace {

using TJournal = std::vector<std::string>;

// Notes every request it is offered. It serves the path "/<name>" with 200
// and its name, and raises on "/<name>/raises".
class TRecordingTarget : public TComponent, public IWebDispatchTarget {
 public:
  // The journal is kept by reference, so it has to outlive the target; the name is the target's
  // own copy.
  TRecordingTarget(std::string aName, TJournal& aJournal) : FName(std::move(aName)), FJournal(aJournal) {}

  bool DispatchRequest(TWebRequest& aRequest, TWebResponse& aResponse) override {
    // Noted before the path is looked at, so a target that declines or raises still counts as
    // asked.
    FJournal.push_back(FName);
    // Only the target whose own name is in the path raises. For "/third/raises", "first" and
    // "second" fail both comparisons and return false, which lets the request reach "third".
    if (aRequest.PathInfo == "/" + FName + "/raises") {
      if (FName == "first") throw ENotFound("first has no such thing");
      if (FName == "second") throw EMethodNotAllowed("second serves GET only", "GET");
      if (FName == "third") throw std::runtime_error("third ran out of disk");
      // Reached by "fourth". An int is no std::exception and has no what(), so the expected answer
      // is a 500 with a fixed text in place of a message.
      throw 42;
    }
    // Declining leaves the response untouched for whoever comes next.
    if (aRequest.PathInfo != "/" + FName) return false;
    aResponse.StatusCode = 200;
    aResponse.Content = FName;
    return true;
  }

 private:
  const std::string FName;
  TJournal& FJournal;
};

struct TDispatchCase {
  std::string_view Path;
  TJournal Offered;  // the targets asked, in order
  int Status;
  std::string Content;
  std::string Allow;  // the Allow header, "" for none
};

// The name is compared with its case, and the first match wins. A missing header and one with an
// empty value both give "".
std::string HeaderOf(const TWebResponse& aResponse, std::string_view aName) {
  for (const auto& [name, value] : aResponse.CustomHeaders) {
    if (name == aName) return value;
  }
  return {};
}

// What the module answers to a GET of aPath.
TWebResponse DispatchGet(TWebModuleBase& aModule, std::string_view aPath) {
  TWebRequest request;
  request.Method = "GET";
  request.PathInfo = aPath;
  TWebResponse response;
  // Nothing is caught here: an exception that left Dispatch would fail the test instead of
  // becoming a response.
  aModule.Dispatch(request, response);
  return response;
}

TEST(WebModuleBase, OffersARequestToItsTargetsInOrderUntilOneServesItAndAnswersWhatIsLeft) {
  // In the "/second/raises" row, "first" notes itself and declines, "second" notes itself and
  // throws, and "third" must not be asked, so the journal ends as first, second.
  const TDispatchCase cases[] = {
      {"/first", {"first"}, 200, "first", ""},
      {"/second", {"first", "second"}, 200, "second", ""},
      {"/fourth", {"first", "second", "third", "fourth"}, 200, "fourth", ""},
      {"/nothing", {"first", "second", "third", "fourth"}, 404, R"({"error":"Nothing is served at /nothing"})", ""},
      {"/first/raises", {"first"}, 404, R"({"error":"first has no such thing"})", ""},
      {"/second/raises", {"first", "second"}, 405, R"({"error":"second serves GET only"})", "GET"},
      {"/third/raises", {"first", "second", "third"}, 500, R"({"error":"third ran out of disk"})", ""},
      {"/fourth/raises",
       {"first", "second", "third", "fourth"},
       500,
       R"({"error":"The request failed with an error that carries no message"})",
       ""},
  };
  for (const TDispatchCase& testCase : cases) {
    SCOPED_TRACE(testCase.Path);
    // Declared before the module, so it is destroyed after it, and new for each case, so no
    // entries carry over.
    TJournal journal;
    TWebModuleBase module;
    for (const char* name : {"first", "second", "third", "fourth"}) module.CreateComponent<TRecordingTarget>(name, journal);
    const TWebResponse response = DispatchGet(module, testCase.Path);
    EXPECT_EQ(journal, testCase.Offered);
    EXPECT_EQ(response.StatusCode, testCase.Status);
    EXPECT_EQ(response.Content, testCase.Content);
    EXPECT_EQ(HeaderOf(response, "Allow"), testCase.Allow);
  }
}

TEST(WebModuleBase, TheBeforeDispatchEventAnswersARequestItHandlesAndItsErrorBecomesAnAnswer) {
  struct TBeforeCase {
    std::string_view Path;
    TJournal Offered;
    int Status;
    std::string Content;
  };
  // An empty Offered means that the event settled the request before the target was asked.
  const TBeforeCase cases[] = {
      {"/handled", {}, 204, ""},
      {"/refused", {}, 400, R"({"error":"refused before dispatch"})"},
      {"/first", {"first"}, 200, "first"},
  };
  for (const TBeforeCase& testCase : cases) {
    SCOPED_TRACE(testCase.Path);
    TJournal journal;
    TWebModuleBase module;
    module.CreateComponent<TRecordingTarget>("first", journal);
    module.SetBeforeDispatch([](TWebModuleBase&, TWebRequest& aRequest, TWebResponse& aResponse, bool& aHandled) {
      if (aRequest.PathInfo == "/refused") throw EMalformedRequest("refused before dispatch");
      // Returning with aHandled unset passes the request on: "/first" still reaches its target and
      // gets 200.
      if (aRequest.PathInfo != "/handled") return;
      aResponse.StatusCode = 204;
      // The status alone would not end the dispatch; this flag is what reports the request as
      // answered.
      aHandled = true;
    });
    const TWebResponse response = DispatchGet(module, testCase.Path);
    EXPECT_EQ(journal, testCase.Offered);
    EXPECT_EQ(response.StatusCode, testCase.Status);
    EXPECT_EQ(response.Content, testCase.Content);
  }
}

}  // namespace
