/*
 * Passes the command line to RecordArguments and exits with its result.
 */
#include "tests/support/Argument.Recorder.h"

int main(int aArgc, char** aArgv) { return RecordArguments(aArgc, aArgv); }
