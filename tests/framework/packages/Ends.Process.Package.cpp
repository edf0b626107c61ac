// A package whose static constructor ends the process as it is loaded, in
// the way APPSERVER_TEST_ENDING names: 1 raises, 2 calls exit(7), 3 calls
// abort(), 4 crashes on an illegal instruction (SIGILL; a sanitizer build
// takes SIGSEGV over as a finding of its own).
#include <cstdlib>
#include <stdexcept>

#include "sdk/AppServer.Sdk.h"

namespace {

struct TEndsTheProcess {
  TEndsTheProcess() {
    switch (APPSERVER_TEST_ENDING) {
      case 1: throw std::runtime_error("the static constructor failed");
      case 2: std::exit(7);
      case 3: std::abort();
      default: __builtin_trap();
    }
  }
};

const TEndsTheProcess endsTheProcess;

}  // namespace

APPSERVER_CATALOG_PACKAGE(aRegistrar) { static_cast<void>(aRegistrar); }
