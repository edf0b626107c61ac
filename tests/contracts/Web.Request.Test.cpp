// The request the HTTP server hands to the web layer: header names are found
// without regard to case, and only letters fold.
#include <gtest/gtest.h>

#include "contracts/Web.Contract.h"

namespace {

TEST(WebRequest, HeaderNamesFoldLettersAndNothingElse) {
  struct {
    const char* Name;
    const char* Sent;
    const char* Asked;
    bool Found;
  } cases[] = {
      {"lower case", "X-AppServer-Session", "x-appserver-session", true},
      {"upper case", "CONTENT-TYPE", "Content-Type", true},
      {"a prefix", "Content-Type", "Content-Typ", false},
      {"^ and ~", "X-A^B", "X-A~B", false},
      {"@ and `", "X-A@B", "X-A`B", false},
      {"[ and {", "X-A[B", "X-A{B", false},
      {"\\ and |", "X-A\\B", "X-A|B", false},
      {"_ and DEL", "X-A_B", "X-A\x7f" "B", false},
      {"a digit and a control byte", "X-1", "X-\x11", false},
      {"bytes beyond ASCII", "X-\xc4", "X-\xe4", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    TWebRequest request;
    request.Headers = {{"Host", "localhost"}, {testCase.Sent, "value"}};
    EXPECT_EQ(request.GetHeader(testCase.Asked), testCase.Found ? "value" : "");
  }
}

}  // namespace
