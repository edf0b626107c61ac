// What the fuzz harnesses hold every answer to: a broken invariant prints
// what broke and aborts, which libFuzzer reports as a finding with the
// input that caused it.
#pragma once

#include <string_view>

#include "contracts/Web.Contract.h"

// Prints aWhat and aDetail and aborts.
[[noreturn]] void FuzzFailure(std::string_view aWhat, std::string_view aDetail = {});

inline void FuzzRequire(bool aHolds, std::string_view aWhat, std::string_view aDetail = {}) {
  if (!aHolds) FuzzFailure(aWhat, aDetail);
}

// aBody is one JSON value; with aStrictUtf8, its strings are valid UTF-8 too,
// as every JSON answer of the server's own is.
void CheckJsonBody(std::string_view aBody, bool aStrictUtf8);

// An answer of the web layer: a status the server can send, and a JSON body
// that parses when it says it is JSON.
void CheckWebResponse(const TWebResponse& aResponse);
