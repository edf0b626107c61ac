/*
 * Saves the command line to a file first and only then looks at the requested failure, so a run
 * told to fail has still recorded its arguments; ReadRecordedArguments turns such a file back into
 * one string per line.
 */
#include "tests/support/Argument.Recorder.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

int RecordArguments(int aArgc, char** aArgv) {
  if (const char* path = std::getenv(ArgumentsFileVariable)) {
    std::ofstream file(path, std::ios::trunc);
    for (int index = 0; index < aArgc; ++index) file << aArgv[index] << '\n';
  }
  if (const char* failure = std::getenv(FailureVariable)) {
    std::cout << "registering the unit..." << std::endl;
    std::cerr << failure << std::endl;
    return RecorderFailureExitCode;
  }
  std::cout << RecorderSuccessOutput << std::endl;
  return 0;
}

std::vector<std::string> ReadRecordedArguments(const std::string& aPath) {
  std::vector<std::string> lines;
  std::ifstream file(aPath);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}
