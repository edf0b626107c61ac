// Where a package may lie on Windows: copies of the Echo package in private
// temporary trees, some of them opened to Everyone through their access
// lists, loaded for real; and the rule on owners and access lists as Windows
// ships them, which Wine cannot put on files.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/Package.Location.Win32.h"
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

// Owners and access lists as Windows 10 and 11 ship them (Get-Acl's Sddl),
// TrustedInstaller written out as its SID, and the user of this process.
#define TRUSTED_INSTALLER "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
#define ALICE "S-1-5-21-1004336348-1177238915-682003330-1001"
// Program Files, Program Files (x86) and System32 alike.
constexpr const char* WindowsFolder =
    "O:" TRUSTED_INSTALLER "G:" TRUSTED_INSTALLER "D:PAI(A;;FA;;;" TRUSTED_INSTALLER ")(A;CIIO;GA;;;" TRUSTED_INSTALLER
    ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)"
    "(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)(A;;0x1200a9;;;S-1-15-2-2)(A;OICIIO;GXGR;;;S-1-15-2-2)";

TEST(PackageLocationTest, TheRuleTrustsWhatWindowsOwnsAndRefusesWhatUsersMayChange) {
  using enum TLocationPlace;
  const struct {
    const char* Name;
    const char* Descriptor;
    TLocationPlace Place;
    const char* User;
    const char* Refusal;  // nullptr: trusted
  } cases[] = {
      {"the drive's root, where users may add folders",
       "O:" TRUSTED_INSTALLER "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)"
       "(A;;0x4;;;AU)",
       UpperFolder, ALICE, nullptr},
      {"C:\\Program Files", WindowsFolder, UpperFolder, ALICE, nullptr},
      {"C:\\Program Files (x86) for the local service", WindowsFolder, UpperFolder, "S-1-5-19", nullptr},
      {"C:\\Windows\\System32 as the package's folder", WindowsFolder, PackageFolder, ALICE, nullptr},
      {"a DLL in System32",
       "O:" TRUSTED_INSTALLER "D:PAI(A;;FA;;;" TRUSTED_INSTALLER
       ")(A;;0x1200a9;;;BA)(A;;0x1200a9;;;SY)(A;;0x1200a9;;;BU)(A;;0x1200a9;;;AC)",
       Package, ALICE, nullptr},
      {"the installer's folder under Program Files, as it inherits",
       "O:BAD:AI(A;ID;FA;;;" TRUSTED_INSTALLER ")(A;CIIOID;GA;;;" TRUSTED_INSTALLER
       ")(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)"
       "(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)(A;ID;0x1200a9;;;AC)(A;OICIIOID;GXGR;;;AC)",
       PackageFolder, "S-1-5-19", nullptr},
      {"a user's profile folder, for that user",
       "O:" ALICE "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" ALICE ")", PackageFolder, ALICE, nullptr},
      {"a user's profile folder, for the local service",
       "O:" ALICE "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" ALICE ")", PackageFolder, "S-1-5-19",
       "belongs to *" ALICE ", who could replace the package"},
      {"a folder that Users may modify",
       "O:BAD:AI(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;OICIID;0x1301bf;;;BU)",
       PackageFolder, ALICE, "is writable by BUILTIN\\Users (others could put packages of their own beside this one)"},
      {"a file that Users may modify", "O:BAD:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1301bf;;;BU)", Package, ALICE,
       "is writable by BUILTIN\\Users"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(testCase.Descriptor, SDDL_REVISION_1,
                                                                     &descriptor, nullptr))
        << SystemErrorText(GetLastError());
    const std::unique_ptr<void, TLocalFree> ownedDescriptor(descriptor);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
    PACL dacl = nullptr;
    BOOL present = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    PSID user = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(testCase.User, &user));
    const std::unique_ptr<void, TLocalFree> ownedUser(user);
    const fs::path package = "C:\\Program Files\\Varn AppServer\\Echo.sm.catalog.dll";
    const fs::path object = testCase.Place == Package ? package : package.parent_path();
    try {
      const bool isFolder = testCase.Place != Package;
      RefuseUnsafeSecurity(package, GuardedPackage, user, {object, testCase.Place, isFolder, owner, dacl});
      EXPECT_EQ(testCase.Refusal, nullptr) << "trusted";
    } catch (const std::exception& error) {
      const std::string message = error.what();
      EXPECT_TRUE(testCase.Refusal != nullptr && message.find(testCase.Refusal) != std::string::npos) << message;
    }
  }
}
#undef TRUSTED_INSTALLER
#undef ALICE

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
