// Comparing names without regard to case: HTTP header names, command-line
// switches, tunnel method names, file name suffixes. Only the ASCII letters
// fold, so "A" equals "a" while "^" and "~", or "[" and "{", stay apart, and
// every byte beyond ASCII (UTF-8 included) compares exactly, whatever locale
// the process runs in.
#pragma once

#include <algorithm>
#include <string_view>

constexpr bool EqualsIgnoringCase(std::string_view aLeft, std::string_view aRight) noexcept {
  constexpr auto lowerCase = [](char aCharacter) {
    return aCharacter >= 'A' && aCharacter <= 'Z' ? static_cast<char>(aCharacter - 'A' + 'a') : aCharacter;
  };
  return aLeft.size() == aRight.size() &&
         std::equal(aLeft.begin(), aLeft.end(), aRight.begin(),
                    [&](char aOne, char aOther) { return lowerCase(aOne) == lowerCase(aOther); });
}
