// PLACEHOLDER: replaced by the DACL check.
#include "framework/Errors.h"
#include "framework/Platform.h"
void RefuseUnsafePackageLocation(const std::filesystem::path&) {}
