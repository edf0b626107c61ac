#include "tests/support/Install.Test.Support.h"

#include <unistd.h>

#include <cstdlib>

bool ElevatesWithoutAPrompt() { return ::geteuid() == 0; }

void SetVariable(const char* aName, const std::string& aValue) { ::setenv(aName, aValue.c_str(), 1); }
void RemoveVariable(const char* aName) { ::unsetenv(aName); }

const char* const MissingFileReason = "No such file or directory";
const bool FailureReportsOutput = true;
