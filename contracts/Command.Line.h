// The command line of the process and its switch lookup. A switch starts
// with "-" or "/" and matches its name without regard to case. A switch
// named by an instance ("name") takes its value from the rest of the same
// parameter (after an optional colon) or else from the next parameter when
// that is not itself a switch. A setting ("port", "config") takes it after a
// colon or from the next parameter whatever that is, so that an absolute
// path such as /etc/appserver/appserver.json can follow "/config".
#pragma once

#include <algorithm>
#include <optional>
#include <span>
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

  // How a switch takes its value.
  enum class TForm {
    Flag,     // none: "/console"
    Named,    // as SwitchValue reads it
    Setting,  // as SettingValues reads it
  };
  struct TSwitch {
    std::string_view Name;
    TForm Form;
    bool Repeatable = false;  // may be given more than once ("/bind a /bind b")
  };

  // The values of every use of the setting aName, in order: "/bind:a" and
  // "/bind a" give "a"; "/bind" last gives "".
  std::vector<std::string> SettingValues(std::string_view aName) const {
    std::vector<std::string> values;
    for (std::size_t index = 0; index < FParameters.size(); ++index) {
      std::optional<std::string> value = SettingAt(index, aName);
      if (!value) continue;
      // The value was the next parameter, which is no switch of its own.
      if (EqualsIgnoringCase(std::string_view(FParameters[index]).substr(1), aName)) ++index;
      values.push_back(std::move(*value));
    }
    return values;
  }

  // The first parameter that is none of aSwitches and no switch's value;
  // none when every parameter is.
  std::optional<std::string> FirstUnknownParameter(std::span<const TSwitch> aSwitches) const {
    for (std::size_t index = 0; index < FParameters.size(); ++index) {
      const TSwitch* known = KnownSwitchAt(index, aSwitches);
      if (known == nullptr) return FParameters[index];
      if (TakesNextAsValue(index, *known)) ++index;
    }
    return std::nullopt;
  }

  // The first switch of aSwitches given again that is not Repeatable, as
  // "/name"; none when there is none. Parameters that are none of aSwitches
  // are passed over (FirstUnknownParameter finds them).
  std::optional<std::string> FirstRepeatedSwitch(std::span<const TSwitch> aSwitches) const {
    std::vector<const TSwitch*> given;
    for (std::size_t index = 0; index < FParameters.size(); ++index) {
      const TSwitch* known = KnownSwitchAt(index, aSwitches);
      if (known == nullptr) continue;
      if (!known->Repeatable && std::find(given.begin(), given.end(), known) != given.end()) {
        std::string repeated(1, '/');
        repeated += known->Name;
        return repeated;
      }
      given.push_back(known);
      if (TakesNextAsValue(index, *known)) ++index;
    }
    return std::nullopt;
  }

  static bool IsSwitch(std::string_view aParameter) {
    return !aParameter.empty() && (aParameter.front() == '-' || aParameter.front() == '/');
  }

 private:
  // The value of the setting aName when the parameter at aIndex is one.
  std::optional<std::string> SettingAt(std::size_t aIndex, std::string_view aName) const {
    const std::string_view parameter = FParameters[aIndex];
    if (!IsSwitch(parameter)) return std::nullopt;
    const std::string_view name = parameter.substr(1);
    if (EqualsIgnoringCase(name, aName)) {
      return aIndex + 1 < FParameters.size() ? FParameters[aIndex + 1] : std::string();
    }
    if (name.size() > aName.size() && name[aName.size()] == ':' &&
        EqualsIgnoringCase(name.substr(0, aName.size()), aName)) {
      return std::string(name.substr(aName.size() + 1));
    }
    return std::nullopt;
  }

  // The switch of aSwitches that the parameter at aIndex is; nullptr when
  // it is none of them.
  const TSwitch* KnownSwitchAt(std::size_t aIndex, std::span<const TSwitch> aSwitches) const {
    const std::string_view parameter = FParameters[aIndex];
    if (!IsSwitch(parameter)) return nullptr;
    const std::string_view name = parameter.substr(1);
    const auto known = std::find_if(aSwitches.begin(), aSwitches.end(), [&](const TSwitch& aSwitch) {
      switch (aSwitch.Form) {
        case TForm::Flag:
          return EqualsIgnoringCase(name, aSwitch.Name);
        case TForm::Named:
          return EqualsIgnoringCase(name.substr(0, aSwitch.Name.size()), aSwitch.Name);
        case TForm::Setting:
          return SettingAt(aIndex, aSwitch.Name).has_value();
      }
      return false;
    });
    return known == aSwitches.end() ? nullptr : &*known;
  }

  // Whether aSwitch, the parameter at aIndex, takes the next parameter as
  // its value.
  bool TakesNextAsValue(std::size_t aIndex, const TSwitch& aSwitch) const {
    return aIndex + 1 < FParameters.size() && FParameters[aIndex].size() == 1 + aSwitch.Name.size() &&
           (aSwitch.Form == TForm::Setting || (aSwitch.Form == TForm::Named && !IsSwitch(FParameters[aIndex + 1])));
  }

  std::vector<std::string> FParameters;
};

// The command line this process was started with. Implemented by the
// framework library, which reads it from the operating system; safe to call
// from any thread once main has started.
const TCommandLine& ProcessCommandLine();
