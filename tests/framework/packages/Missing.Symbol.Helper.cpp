// What the MissingSymbol package imports on Windows, built into a folder of
// its own so that the package never finds it: loading the package fails as
// an unresolved symbol fails on Linux.
extern "C" __declspec(dllexport) int AppServerTestFunctionThatDoesNotExist() { return 0; }
