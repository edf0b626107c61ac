// What the common part of the test child process needs from each platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// This process's environment, "NAME=value" each.
std::vector<std::string> CurrentEnvironment();
// A fresh directory only this user may enter, its name starting aPrefix.
std::filesystem::path CreateScratchDirectory(std::string_view aPrefix);
