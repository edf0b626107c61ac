// Where a package may lie on Windows: copies of the Echo package in private
// temporary trees, some of them opened to Everyone through their access
// lists, loaded for real.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/Platform.Win32.h"
#include "tests/framework/Package.Location.Test.h"
#include "tests/framework/Temporary.Directory.h"

namespace {

namespace fs = std::filesystem;

// Adds an allow entry for Everyone to aPath's access list, as a user who
// shares a folder does.
void GrantEveryone(const fs::path& aPath, DWORD aRights) {
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(aPath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &current, nullptr, &descriptor),
            ERROR_SUCCESS)
      << aPath;
  const std::unique_ptr<void, TLocalFree> ownedDescriptor(descriptor);
  wchar_t everyone[] = L"Everyone";
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = aRights;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.ptstrName = everyone;
  PACL updated = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &access, current, &updated), ERROR_SUCCESS) << aPath;
  const std::unique_ptr<void, TLocalFree> ownedUpdated(updated);
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(aPath.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, updated, nullptr),
            ERROR_SUCCESS)
      << aPath;
}

// One thing of a case's tree, made in table order below the case's root.
struct TNode {
  enum TKind { Folder, Package } Kind;
  const char* Path;
  DWORD EveryoneRights = 0;  // none: only what the folder passes on
};

TEST(PackageLocationTest, APackageSomeoneElseCouldReplaceIsRefused) {
  using enum TNode::TKind;
  const DWORD write = FILE_GENERIC_WRITE;
  const struct {
    const char* Name;
    std::vector<TNode> Nodes;
    const char* Load;    // the path handed to the loader
    const char* Unsafe;  // the path the refusal names; nullptr when the package loads
    const char* Reason;
  } cases[] = {
      {"a safe folder this process's user owns", {{Folder, "pkgs"}, {Package, "pkgs\\Echo.sm.catalog.dll"}},
       "pkgs\\Echo.sm.catalog.dll", nullptr, ""},
      {"a file Everyone may write", {{Folder, "pkgs"}, {Package, "pkgs\\Echo.sm.catalog.dll", write}},
       "pkgs\\Echo.sm.catalog.dll", "pkgs\\Echo.sm.catalog.dll", "the file"},
      {"a package folder Everyone may write", {{Folder, "pkgs", write}, {Package, "pkgs\\Echo.sm.catalog.dll"}},
       "pkgs\\Echo.sm.catalog.dll", "pkgs", "others could put packages of their own beside this one"},
      {"a folder further up Everyone may write",
       {{Folder, "shared", write}, {Folder, "shared\\pkgs"}, {Package, "shared\\pkgs\\Echo.sm.catalog.dll"}},
       "shared\\pkgs\\Echo.sm.catalog.dll", "shared", "the folder"},
      {"a path that climbs out of a folder Everyone may write",
       {{Folder, "shared", write}, {Folder, "pkgs"}, {Package, "pkgs\\Echo.sm.catalog.dll"}},
       "shared\\..\\pkgs\\Echo.sm.catalog.dll", nullptr, ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    TTemporaryDirectory directory;
    for (const auto& node : testCase.Nodes) {
      const fs::path path = directory.Path() / node.Path;
      if (node.Kind == Folder) fs::create_directory(path);
      if (node.Kind == Package) fs::copy_file(EchoPackage, path);
      if (node.EveryoneRights != 0) GrantEveryone(path, node.EveryoneRights);
    }
    const fs::path package = directory.Path() / testCase.Load;
    const std::optional<std::string> error = LoadError(package);
    if (testCase.Unsafe == nullptr) {
      EXPECT_FALSE(error.has_value()) << *error;
      continue;
    }
    std::string unsafe(1, '"');  // appended: GCC 12 warns falsely about "\"" + text
    unsafe += (directory.Path() / testCase.Unsafe).string() + "\"";
    const std::string remedy = "icacls " + unsafe + " /remove:g \"Everyone\"";
    ExpectRefusal(error, package, {unsafe + " is writable by Everyone", testCase.Reason, remedy});
  }
}

// Links, made by the build (tests/framework/CMakeLists.txt): a package
// reached through one is checked on the path as named and on the path it
// resolves to.
TEST(PackageLocationTest, ALinkIsFollowedToWhereThePackageLies) {
  const fs::path links = APPSERVER_TEST_LINK_DIR;
  EXPECT_FALSE(LoadError(links / "bin" / "Echo.sm.catalog.dll").has_value()) << "through a link to a safe folder";

  // The link's target lies in a folder Everyone may write.
  const fs::path shared = APPSERVER_TEST_SHARED_DIR;
  fs::remove_all(shared);
  fs::create_directory(shared);
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removal(&shared, [](const fs::path* aPath) {
    std::error_code ignored;
    fs::remove_all(*aPath, ignored);
  });
  fs::copy_file(EchoPackage, shared / "Echo.sm.catalog.dll");
  GrantEveryone(shared, FILE_GENERIC_WRITE);
  const fs::path package = links / "Echo.sm.catalog.dll";
  ExpectRefusal(LoadError(package), package, {shared.filename().string() + "\" is writable by Everyone"});
}

}  // namespace
