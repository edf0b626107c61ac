// PLACEHOLDER: replaced by the service control manager's side.
#include "contracts/Service.Contract.h"
#include "framework/Errors.h"
bool IsServiceRunning(const std::string&) { return false; }
IServiceApplication& ServiceApplication() { throw EAppServerError("placeholder"); }
