/*
 * Turns a broken expectation of a fuzz harness into a message on stderr and an abort.
 * CheckWebResponse tests the status, then passes a body declared as JSON to CheckJsonBody; both
 * report through FuzzRequire.
 */
#include "fuzz/Fuzz.Checks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json/parse.hpp>

[[noreturn]] void FuzzFailure(std::string_view aWhat, std::string_view aDetail) {
  // A string_view need not end in NUL, so the precision given to %.*s bounds the read.
  std::fprintf(stderr, "FUZZ FAILURE: %.*s\n", static_cast<int>(aWhat.size()), aWhat.data());
  if (!aDetail.empty()) {
    std::fprintf(stderr, "  in: %.*s\n", static_cast<int>(aDetail.size()), aDetail.data());
  }
  std::abort();
}

void CheckJsonBody(std::string_view aBody, bool aStrictUtf8) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = !aStrictUtf8;
  // Boost.JSON stops at 32 levels by default, which would report a deeper but valid body as
  // broken.
  options.max_depth = 1024;
  boost::json::error_code error;
  boost::json::parse(aBody, error, {}, options);
  FuzzRequire(!error, "a JSON body does not parse: " + error.message(), aBody);
}

void CheckWebResponse(const TWebResponse& aResponse) {
  FuzzRequire(aResponse.StatusCode >= 200 && aResponse.StatusCode <= 599, "an answer has a status out of range",
              std::to_string(aResponse.StatusCode));
  if (aResponse.ContentType.starts_with("application/json")) CheckJsonBody(aResponse.Content, true);
}
