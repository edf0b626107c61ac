// Windows grants no capabilities to files.
#include "web/Library.Search.h"

bool CapabilityKeepsLibrariesFound() { return false; }
