#include "framework/Text.Quoted.h"

#include <algorithm>

std::string Quoted(std::string_view aText, std::size_t aLongest) {
  std::size_t length = std::min(aText.size(), aLongest);
  // Back to the start of the UTF-8 character being cut, if any: a character
  // has at most three continuation bytes, 10xxxxxx each.
  const auto continues = [&](std::size_t aAt) { return (static_cast<unsigned char>(aText[aAt]) & 0xC0) == 0x80; };
  for (int step = 0; step < 3 && length < aText.size() && continues(length); ++step) --length;
  std::string quoted(1, '"');
  for (const char c : aText.substr(0, length)) {
    if (c == '\0') {
      quoted.append("\\0");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.append(length < aText.size() ? "...\"" : "\"");
  return quoted;
}
