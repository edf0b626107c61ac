// Test support for the web layers: the example catalog packages loaded once
// per test process, as the host loads them, and small request helpers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "contracts/Web.Contract.h"
#include "tests/support/Http.Test.Client.h"

// Every test executable that compiles Web.Test.Packages.cpp loads each
// catalog package of APPSERVER_BIN_DIR before its first test. After the last
// it ends the sessions and frees the pooled modules, so no server class
// instance outlives the package whose code it runs.

TWebRequest MakeWebRequest(std::string aMethod, std::string aPath, std::string aBody = {},
                           std::vector<std::pair<std::string, std::string>> aHeaders = {});

// The session header of a response over HTTP, empty when it has none.
inline std::string SessionIdOf(const THttpTestResponse& aResponse) { return aResponse.Header("x-appserver-session"); }
