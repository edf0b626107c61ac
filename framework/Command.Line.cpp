// The process's command line, read once from the operating system. It lives
// in the framework library so that the host, the application and the service
// platform share one copy; the contract's declaration carries no export
// marker (contracts use the standard library only), so the definition does.
#include "contracts/Command.Line.h"

#include "framework/Export.h"
#include "framework/Platform.h"

APPSERVER_FRAMEWORK_API const TCommandLine& ProcessCommandLine() {
  static const TCommandLine commandLine(ProcessArguments());
  return commandLine;
}
