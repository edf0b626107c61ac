// The command line of the process and its switch lookup. A switch starts
// with "-" or "/" and matches its name without regard to case; a switch with
// a value takes it from the rest of the same parameter (after an optional
// colon) or else from the next parameter when that is not itself a switch.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/Text.Case.h"

class TCommandLine {
 public:
  // aParameters: the parameters after the program name.
  explicit TCommandLine(std::vector<std::string> aParameters = {}) : FParameters(std::move(aParameters)) {}

  const std::vector<std::string>& GetParameters() const { return FParameters; }

  // True when a parameter is exactly the switch aName ("/a", "-A").
  bool HasSwitch(std::string_view aName) const {
    return std::any_of(FParameters.begin(), FParameters.end(), [aName](const std::string& aParameter) {
      return IsSwitch(aParameter) && EqualsIgnoringCase(std::string_view(aParameter).substr(1), aName);
    });
  }

  // The value of the first switch that starts with aName: "/name:Blue",
  // "/nameBlue" and "/name Blue" all give "Blue"; "/name" followed by a
  // switch or by nothing gives "". None when no parameter starts with it.
  std::optional<std::string> SwitchValue(std::string_view aName) const {
    for (std::size_t index = 0; index < FParameters.size(); ++index) {
      const std::string& parameter = FParameters[index];
      if (!IsSwitch(parameter) || !EqualsIgnoringCase(std::string_view(parameter).substr(1, aName.size()), aName)) {
        continue;
      }
      std::string_view rest = std::string_view(parameter).substr(1 + aName.size());
      if (!rest.empty()) return std::string(rest.front() == ':' ? rest.substr(1) : rest);
      const bool valueFollows = index + 1 < FParameters.size() && !IsSwitch(FParameters[index + 1]);
      return valueFollows ? FParameters[index + 1] : std::string();
    }
    return std::nullopt;
  }

  static bool IsSwitch(std::string_view aParameter) {
    return !aParameter.empty() && (aParameter.front() == '-' || aParameter.front() == '/');
  }

 private:
  std::vector<std::string> FParameters;
};

// The command line this process was started with. Implemented by the
// framework library, which reads it from the operating system; safe to call
// from any thread once main has started.
const TCommandLine& ProcessCommandLine();
