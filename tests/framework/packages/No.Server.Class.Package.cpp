// A package whose entry point registers nothing: it loads, but serves nothing.
#include "sdk/AppServer.Sdk.h"

APPSERVER_CATALOG_PACKAGE(aRegistrar) { static_cast<void>(aRegistrar); }
