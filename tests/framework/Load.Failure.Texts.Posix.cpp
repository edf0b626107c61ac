/*
 * Supplies the fragments that tests expect in the dynamic loader's errors; the paths are not used.
 */
#include "tests/framework/Load.Failure.Texts.h"

std::string NotALibraryText(const std::filesystem::path&) { return "invalid ELF header"; }

std::string NoSuchFileText() { return "No such file"; }

std::string UnresolvedImportText(const std::filesystem::path&) { return "AppServerTestFunctionThatDoesNotExist"; }
