// What the tests of where a package may lie share on both platforms: the
// Echo package they copy, loading a copy for real, and reading the refusal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "framework/Package.Discovery.h"
#include "framework/Package.Loader.h"

inline const std::filesystem::path EchoPackage =
    std::filesystem::path(APPSERVER_BIN_DIR) / ("Echo" + std::string(CatalogPackageSuffix()));

inline bool EchoIsRegistered() {
  bool found = false;
  TServerMethodFactory::Instance().ForEach([&](const std::string& aName, const IServerMethodFactory&) {
    found = found || aName == "TEcho";
  });
  return found;
}

// The message of the error that loading aPackage raises; none when it loads.
inline std::optional<std::string> LoadError(const std::filesystem::path& aPackage) {
  try {
    TPackageLoader loader(aPackage, true);
    EXPECT_TRUE(EchoIsRegistered());
    return std::nullopt;
  } catch (const EAppServerError& error) {
    EXPECT_FALSE(EchoIsRegistered());
    return error.what();
  }
}

// Expects aError to refuse aPackage in words that hold each of aParts.
inline void ExpectRefusal(const std::optional<std::string>& aError, const std::filesystem::path& aPackage,
                          std::initializer_list<std::string> aParts) {
  if (!aError.has_value()) {
    ADD_FAILURE() << aPackage << " loaded";
    return;
  }
  std::string refusal = "Refusing to load package \"";
  refusal += aPackage.string() + "\": ";
  EXPECT_NE(aError->find(refusal), std::string::npos) << "\"" << *aError << "\" lacks \"" << refusal << "\"";
  for (const std::string& part : aParts) {
    EXPECT_NE(aError->find(part), std::string::npos) << "\"" << *aError << "\" lacks \"" << part << "\"";
  }
}
