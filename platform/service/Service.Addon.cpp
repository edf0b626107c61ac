/*
 * Derives a service's identity from the "name" switch of a command line. Both New methods go
 * through InstanceName, which validates the value first, so a refused name throws before the
 * module is changed. The naming side and the install side set different things on the module and
 * do not depend on each other's order.
 */
#include "platform/service/Service.Addon.h"

#include "framework/Errors.h"
#include "platform/service/Service.Name.h"

namespace {

constexpr std::size_t MaximumInstanceNameLength = 64;

// Replaces the first "%s" alone: "Shop-%s" with "eu" gives "Shop-eu", and a format without one
// comes back unchanged.
std::string Formatted(std::string_view aFormat, const std::string& aValue) {
  std::string text(aFormat);
  const std::size_t placeholder = text.find("%s");
  if (placeholder != std::string::npos) text.replace(placeholder, 2, aValue);
  return text;
}

// Shows a refused value with its control characters visible.
std::string Printable(std::string_view aValue) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string shown;
  for (char c : aValue) {
    // Plain char may be signed; unsigned, bytes from 0x80 up fail the test below and pass through,
    // so UTF-8 text stays intact.
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7f) {
      // Byte 0x1b becomes the four characters \x1b: high digit 1, low digit b.
      shown += "\\x";
      shown += Hex[code >> 4];
      shown += Hex[code & 0xf];
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

std::optional<std::string> InstanceName(const TCommandLine& aCommandLine) {
  std::optional<std::string> name = aCommandLine.SwitchValue("name");
  if (name && !IsPlainName(*name, MaximumInstanceNameLength)) {
    throw EAppServerError("Refusing instance name \"" + Printable(*name) +
                          "\" given with the \"name\" switch: an instance name is 1 to 64 letters, digits, \"_\" "
                          "or \"-\"");
  }
  return name;
}

void TMultiServiceInstance::New(TServiceModule& aOwner, std::string_view aNameFormat,
                                std::string_view aDisplayNameFormat, const TCommandLine& aCommandLine) {
  if (const std::optional<std::string> name = InstanceName(aCommandLine)) {
    aOwner.SetName(Formatted(aNameFormat, *name));
    aOwner.SetDisplayName(Formatted(aDisplayNameFormat, *name));
  }
}

void TInstallParameters::New(TServiceModule& aOwner, const TCommandLine& aCommandLine) {
  if (const std::optional<std::string> name = InstanceName(aCommandLine)) {
    aOwner.SetInstallParameters({"/name", *name});
  }
}
