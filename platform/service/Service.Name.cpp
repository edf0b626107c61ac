/*
 * Checks a name by length and by explicit ASCII ranges, so the locale has no influence.
 */
#include "platform/service/Service.Name.h"

#include <algorithm>

bool IsPlainName(std::string_view aName, std::size_t aMaxLength) {
  return !aName.empty() && aName.size() <= aMaxLength && std::all_of(aName.begin(), aName.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}
