// What the tests install: a stand-in for the host executable that writes the
// arguments it was run with, one a line, to the file named by
// APPSERVER_TEST_ARGUMENTS_FILE, and fails with the message given in
// APPSERVER_TEST_FAILURE when that is set; otherwise it says what it did,
// as the host does.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* ArgumentsFileVariable = "APPSERVER_TEST_ARGUMENTS_FILE";
inline constexpr const char* FailureVariable = "APPSERVER_TEST_FAILURE";
inline constexpr int RecorderFailureExitCode = 3;
inline constexpr const char* RecorderSuccessOutput = "Recorded the arguments; to enable it, run: make-it-so";

// Records argv and returns the exit code to end with.
int RecordArguments(int aArgc, char** aArgv);

// The lines of a file the recorder wrote.
std::vector<std::string> ReadRecordedArguments(const std::string& aPath);
