// Whether a service is installed, under systemd: its unit file lies where
// "/install" writes it (Service.Installer.Systemd.cpp).
#include <filesystem>
#include <system_error>

#include "contracts/Service.Contract.h"
#include "platform/service/Service.Installer.Systemd.h"

bool IsServiceInstalled(const std::string& aServiceName) {
  std::error_code error;
  return std::filesystem::exists(DefaultUnitDirectory() / (aServiceName + ".service"), error);
}
