// The catalog packages the method harnesses call, loaded for real once per
// process: the example packages beside the host and the fuzzers' own
// ValueTypes package, which takes every value type. A web module of the
// application server dispatches the harness's requests to them.
#pragma once

#include <string>
#include <string_view>

#include "contracts/Web.Contract.h"

// Loads the packages on first use; raises when they cannot be loaded.
void LoadFuzzPackages();

// Runs aRequest through a web module of the application server, as the
// host's request handler would, and checks the answer's shape.
void DispatchToModule(TWebRequest& aRequest, TWebResponse& aResponse);

// Whether aText names TEcho.Sleep, which blocks for up to a minute: such
// inputs are skipped, since a fuzzer cannot wait for them.
bool NamesBlockingMethod(std::string_view aText);

// Ends the sessions an input made, so that each input starts from none.
void EndFuzzSessions();
