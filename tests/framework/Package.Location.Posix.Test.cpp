// Where a package may lie: copies of the Echo package in private temporary
// trees with the modes, owners and links that users meet, loaded for real.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "framework/Package.Loader.h"
#include "tests/framework/Package.Location.Test.h"
#include "tests/framework/Temporary.Directory.h"

namespace {

namespace fs = std::filesystem;

// One thing of a case's tree, made in table order below the case's root.
struct TNode {
  // Directory and Package entries take Mode, Link entries take Target. A Package entry is a copy
  // of the Echo package under whatever name Path gives, such as "real/Echo.so".
  enum TKind { Directory, Package, Link } Kind;
  const char* Path;
  fs::perms Mode = fs::perms(0755);  // not for links
  const char* Target = nullptr;      // links only
  bool OwnedByNobody = false;        // needs root
};

// One tree, the path to load from it and what should come of that. When Unsafe is nullptr the
// package must load, and Reason and Remedy go unread.
struct TLocationCase {
  const char* Name;
  bool RootOnly;  // gives something to another user or makes a directory root owns
  std::vector<TNode> Nodes;
  const char* Load;    // the path handed to the loader
  const char* Unsafe;  // the path the refusal names; nullptr when the package loads
  const char* Reason;
  const char* Remedy;
};

uid_t Nobody() {
  const passwd* entry = getpwnam("nobody");
  // Falls back to a fixed id where the user database has no such entry.
  return entry != nullptr ? entry->pw_uid : 65534;
}

// Returns void because ASSERT_EQ can be used in no other kind of function.
void Build(const fs::path& aRoot, const std::vector<TNode>& aNodes) {
  for (const auto& node : aNodes) {
    const fs::path path = aRoot / node.Path;
    // Makes one level at a time, so a table must list "shared" before "shared/pkgs".
    if (node.Kind == TNode::Directory) fs::create_directory(path);
    if (node.Kind == TNode::Package) fs::copy_file(EchoPackage, path);
    // The target is stored as written and resolved from the link's own directory:
    // "../real/Echo.so" in pkgs leads to real/Echo.so. It need not exist yet, which lets A point
    // to B before B is made.
    if (node.Kind == TNode::Link) fs::create_symlink(node.Target, path);
  }
  // Modes and owners last, so that no directory closes before it is filled.
  for (const auto& node : aNodes) {
    const fs::path path = aRoot / node.Path;
    // Set explicitly because the umask trims the modes of newly created directories. Links are
    // left out, since fs::permissions follows them and would change the target instead.
    if (node.Kind != TNode::Link) fs::permissions(path, node.Mode);
    if (node.OwnedByNobody) {
      // lchown changes the link itself where chown would change its target. A group of -1 leaves
      // the group as it is.
      ASSERT_EQ(lchown(path.c_str(), Nobody(), static_cast<gid_t>(-1)), 0) << path;
    }
  }
}

TEST(PackageLocationTest, APackageSomeoneElseCouldReplaceIsRefused) {
  using enum TNode::TKind;
  const auto groupWritable = fs::perms(0775);
  const auto worldWritable = fs::perms(0777);
  // In a sticky directory any user may add entries, but removing or renaming one takes its owner,
  // the directory's owner or root.
  const auto sticky = fs::perms(01777);
  // The links show that both the path as named and the path it resolves to count: a link in
  // "shared" is refused although its target lies in a 0755 directory. A sticky directory is
  // accepted above the package's directory when root owns it, but refused as the package's own
  // directory, because others could add files there. In the loop row "pkgs/" stands for either
  // link, as the message may name A or B.
  const TLocationCase cases[] = {
      {"a safe directory", false, {{Directory, "pkgs"}, {Package, "pkgs/Echo.sm.catalog.so"}},
       "pkgs/Echo.sm.catalog.so", nullptr, "", ""},
      {"group-writable file", false, {{Directory, "pkgs"}, {Package, "pkgs/Echo.sm.catalog.so", fs::perms(0664)}},
       "pkgs/Echo.sm.catalog.so", "pkgs/Echo.sm.catalog.so", "is writable by its group", "chmod g-w,o-w"},
      {"world-writable file", false, {{Directory, "pkgs"}, {Package, "pkgs/Echo.sm.catalog.so", fs::perms(0646)}},
       "pkgs/Echo.sm.catalog.so", "pkgs/Echo.sm.catalog.so", "is writable by any user", "chmod g-w,o-w"},
      {"group-writable directory", false, {{Directory, "pkgs", groupWritable}, {Package, "pkgs/Echo.sm.catalog.so"}},
       "pkgs/Echo.sm.catalog.so", "pkgs", "is writable by its group", "chmod g-w,o-w"},
      {"world-writable directory", false, {{Directory, "pkgs", worldWritable}, {Package, "pkgs/Echo.sm.catalog.so"}},
       "pkgs/Echo.sm.catalog.so", "pkgs", "writable by its group and by any user", "chmod g-w,o-w"},
      {"group-writable directory further up", false,
       {{Directory, "shared", groupWritable}, {Directory, "shared/pkgs"}, {Package, "shared/pkgs/Echo.sm.catalog.so"}},
       "shared/pkgs/Echo.sm.catalog.so", "shared", "is writable by its group", "chmod g-w,o-w"},
      {"sticky world-writable package directory", false,
       {{Directory, "pkgs", sticky}, {Package, "pkgs/Echo.sm.catalog.so"}},
       "pkgs/Echo.sm.catalog.so", "pkgs", "others could put packages of their own beside this one", "chmod g-w,o-w"},
      {"directory owned by another user", true,
       {{Directory, "pkgs", fs::perms(0755), nullptr, true}, {Package, "pkgs/Echo.sm.catalog.so"}},
       "pkgs/Echo.sm.catalog.so", "pkgs", "belongs to nobody", "chown root"},
      {"file owned by another user", true,
       {{Directory, "pkgs"}, {Package, "pkgs/Echo.sm.catalog.so", fs::perms(0755), nullptr, true}},
       "pkgs/Echo.sm.catalog.so", "pkgs/Echo.sm.catalog.so", "belongs to nobody", "chown root"},
      {"link to a safe directory", false,
       {{Directory, "real"}, {Package, "real/Echo.so"}, {Directory, "pkgs"},
        {Link, "pkgs/Echo.sm.catalog.so", {}, "../real/Echo.so"}},
       "pkgs/Echo.sm.catalog.so", nullptr, "", ""},
      {"link into a world-writable directory", false,
       {{Directory, "shared", worldWritable}, {Package, "shared/Echo.so"}, {Directory, "pkgs"},
        {Link, "pkgs/Echo.sm.catalog.so", {}, "../shared/Echo.so"}},
       "pkgs/Echo.sm.catalog.so", "shared", "writable by its group and by any user", "chmod g-w,o-w"},
      {"link in a world-writable directory", false,
       {{Directory, "shared", worldWritable}, {Directory, "pkgs"}, {Package, "pkgs/Echo.sm.catalog.so"},
        {Link, "shared/pkgs", {}, "../pkgs"}},
       "shared/pkgs/Echo.sm.catalog.so", "shared", "writable by its group and by any user", "chmod g-w,o-w"},
      {"sticky root-owned directory above a safe one", true,
       {{Directory, "shared", sticky}, {Directory, "shared/pkgs"},
        {Package, "shared/pkgs/Echo.sm.catalog.so"}},
       "shared/pkgs/Echo.sm.catalog.so", nullptr, "", ""},
      {"link owned by another user in a sticky directory", true,
       {{Directory, "shared", sticky}, {Directory, "pkgs"}, {Package, "pkgs/Echo.sm.catalog.so"},
        {Link, "shared/pkgs", {}, "../pkgs", true}},
       "shared/pkgs/Echo.sm.catalog.so", "shared/pkgs", "belongs to nobody", "chown root"},
      {"links in a loop", false, {{Directory, "pkgs"}, {Link, "pkgs/A", {}, "B"}, {Link, "pkgs/B", {}, "A"}},
       "pkgs/A", "pkgs/", "more than 40 links on its path, most likely a loop", ""},
  };
  // The effective user is the one that owns new files and whose rights lchown needs.
  const bool isRoot = geteuid() == 0;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // Skips the one row and goes on; GTEST_SKIP would end the whole test, leaving out the rows
    // after it.
    if (testCase.RootOnly && !isRoot) {
      std::cout << "[ SKIPPED  ] " << testCase.Name << ": only root can give a file to root or to another user\n";
      continue;
    }
    // A fresh tree for each row, since the rows reuse names such as "pkgs".
    TTemporaryDirectory directory;
    Build(directory.Path(), testCase.Nodes);
    const fs::path package = directory.Path() / testCase.Load;
    // LoadError also checks that TEcho is registered after a load and absent after a refusal.
    const std::optional<std::string> error = LoadError(package);
    if (testCase.Unsafe == nullptr) {
      // The message is built when the expectation fails, which is when error holds a value, so the
      // dereference is valid.
      EXPECT_FALSE(error.has_value()) << *error;
      continue;
    }
    // The opening quote ties the match to the start of a quoted path. No closing quote is added,
    // so that "pkgs/" can match the longer path of a link.
    std::string unsafe = "\"";
    unsafe += (directory.Path() / testCase.Unsafe).string();
    ExpectRefusal(error, package, {unsafe, testCase.Reason, testCase.Remedy});
  }
}

// The usual place of a checkout or a temporary directory: below /tmp.
TEST(PackageLocationTest, APackageInASafeDirectoryBelowTmpLoads) {
  struct stat tmp {};
  // The test depends on root owning /tmp and on its sticky bit, which make a world-writable
  // directory above the package acceptable.
  if (stat("/tmp", &tmp) != 0 || tmp.st_uid != 0 || (tmp.st_mode & S_ISVTX) == 0) {
    GTEST_SKIP() << "/tmp is not a sticky directory that root owns here";
  }
  std::string pattern = "/tmp/appserver-test-XXXXXX";
  // mkdtemp replaces the six X in the string itself, so the path must be taken from pattern after
  // this call.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path directory = pattern;
  // mkdtemp gives mode 0700; this opens it for reading as an ordinary directory would be.
  fs::permissions(directory, fs::perms(0755));
  fs::copy_file(EchoPackage, directory / "Echo.sm.catalog.so");
  {
    // The inner block releases the loader, and with it the library, before the file is deleted.
    TPackageLoader loader(directory / "Echo.sm.catalog.so", true);
    EXPECT_TRUE(EchoIsRegistered());
  }
  fs::remove_all(directory);
}

}  // namespace
