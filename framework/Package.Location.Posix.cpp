// Whether others could replace a package or the configuration file, decided the way the kernel
// resolves its path: component by component from the root, following each
// symbolic link where it lies. Every directory that is searched on the way
// decides which file is loaded, so each one must be safe, and so must the
// links and the file itself. A directory is safe when root or this process's
// user owns it and no one else may write it; a sticky directory that root
// owns (such as /tmp) is safe too, as long as it is not the one that holds
// the package: there, others could not replace our entry, but they could
// put a package of their own beside it, and every package there is loaded.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "framework/Errors.h"
#include "framework/Platform.h"
#include "framework/Text.Quoted.h"

namespace {

namespace fs = std::filesystem;

// The kernel gives up after as many links in one path.
constexpr int MaximumLinks = 40;

struct TEntry {
  fs::path Path;
  struct stat Status;
};
std::string UserName(uid_t aUser) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(aUser, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(aUser);
}

const char* KindName(const struct stat& aStatus) {
  if (S_ISDIR(aStatus.st_mode)) return "the directory";
  if (S_ISLNK(aStatus.st_mode)) return "the symbolic link";
  return "the file";
}

class TLocationCheck {
 public:
  TLocationCheck(const fs::path& aPath, const TGuardedFile& aFile) : FPath(aPath), FFile(aFile) {}

  void Run() {
    Push(fs::absolute(FPath).relative_path());
    std::vector<TEntry> directories{Examine("/")};
    RefuseForeignOwner(directories.front());
    int links = 0;
    while (!FPending.empty()) {
      const fs::path name = FPending.front();
      FPending.pop_front();
      if (name == "..") {
        if (directories.size() > 1) directories.pop_back();
        continue;
      }
      RefuseUnsafeDirectory(directories.back(), FPending.empty());
      TEntry entry = Examine(directories.back().Path / name);
      RefuseForeignOwner(entry);
      if (S_ISLNK(entry.Status.st_mode)) {
        if (++links > MaximumLinks) {
          Refuse("following the symbolic link " + Quoted(entry.Path.native()) + " makes more than " +
                 std::to_string(MaximumLinks) + " links on its path, most likely a loop");
        }
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.Path, error);
        if (error) {
          throw EAppServerError("Cannot " + std::string(FFile.Action) + " " + Quoted(FPath.native()) +
                                ": cannot read the symbolic link " + Quoted(entry.Path.native()) + ": " +
                                error.message());
        }
        if (target.is_absolute()) directories.resize(1);
        Push(target.relative_path(), true);
      } else if (FPending.empty()) {
        RefuseReadableByOthers(entry);
        RefuseWritableByOthers(entry, "");
      } else {
        directories.push_back(std::move(entry));
      }
    }
  }

 private:
  // Queues the components of aPath to resolve, before those still pending
  // when aFirst (a link's target comes where the link was).
  void Push(const fs::path& aPath, bool aFirst = false) {
    std::deque<fs::path> parts;
    for (const auto& part : aPath) {
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    FPending.insert(aFirst ? FPending.begin() : FPending.end(), parts.begin(), parts.end());
  }

  TEntry Examine(const fs::path& aPath) const {
    TEntry entry{aPath, {}};
    if (lstat(aPath.c_str(), &entry.Status) != 0) {
      throw EAppServerError("Cannot " + std::string(FFile.Action) + " " + Quoted(FPath.native()) + ": cannot examine " +
                            Quoted(aPath.native()) + ": " + std::strerror(errno));
    }
    return entry;
  }

  // aHoldsPackage: the directory holds the last component, the package's
  // own name or that of the link to it. Its owner was checked on the way in.
  void RefuseUnsafeDirectory(const TEntry& aDirectory, bool aHoldsPackage) const {
    const bool sticky = (aDirectory.Status.st_mode & S_ISVTX) != 0;
    if (sticky && !aHoldsPackage && aDirectory.Status.st_uid == 0) return;
    const std::string note = !sticky        ? ""
                             : aHoldsPackage ? " (sticky, but others could put " + std::string(FFile.Neighbours) +
                                                   " beside this one)"
                                             : " (sticky, but only one that root owns may be shared)";
    RefuseWritableByOthers(aDirectory, note);
  }

  void RefuseForeignOwner(const TEntry& aEntry) const {
    const uid_t owner = aEntry.Status.st_uid;
    const uid_t user = geteuid();
    if (owner == 0 || owner == user) return;
    const std::string allowed = user == 0 ? "root" : "root or " + UserName(user) + ", the user of this process";
    Refuse(std::string(KindName(aEntry.Status)) + " " + Quoted(aEntry.Path.native()) + " belongs to " +
           UserName(owner) + ", who could replace the " + FFile.Noun + " and " + FFile.Harm + "; only " + allowed +
           " may own it. Give it to root (chown root " + Quoted(aEntry.Path.native()) + ")");
  }

  // Whom besides its owner aMode lets do what aGroupBit and aOtherBit stand
  // for, as the refusals say it; empty for no one.
  static std::string OthersAllowed(mode_t aMode, mode_t aGroupBit, mode_t aOtherBit) {
    const bool byGroup = (aMode & aGroupBit) != 0;
    const bool byAnyone = (aMode & aOtherBit) != 0;
    if (!byAnyone) return byGroup ? "its group" : "";
    return byGroup ? "its group and by any user" : "any user";
  }

  // Not for links: their own permissions mean nothing; their owner and
  // directory count. aNote explains why a sticky directory is no excuse.
  void RefuseWritableByOthers(const TEntry& aEntry, const std::string& aNote) const {
    const std::string writers = OthersAllowed(aEntry.Status.st_mode, S_IWGRP, S_IWOTH);
    if (writers.empty()) return;
    Refuse(std::string(KindName(aEntry.Status)) + " " + Quoted(aEntry.Path.native()) + " is writable by " + writers +
           aNote + ", who could then " + FFile.Harm + ". Remove that permission (chmod g-w,o-w " +
           Quoted(aEntry.Path.native()) + ")");
  }

  void RefuseReadableByOthers(const TEntry& aEntry) const {
    if (FFile.Disclosure == nullptr) return;
    const std::string readers = OthersAllowed(aEntry.Status.st_mode, S_IRGRP, S_IROTH);
    if (readers.empty()) return;
    Refuse(std::string(KindName(aEntry.Status)) + " " + Quoted(aEntry.Path.native()) + " is readable by " + readers +
           ", who could then " + FFile.Disclosure + ". Let only its owner read it (chmod 600 " +
           Quoted(aEntry.Path.native()) + ")");
  }

  [[noreturn]] void Refuse(const std::string& aReason) const {
    throw EAppServerError("Refusing to " + std::string(FFile.Action) + " " + Quoted(FPath.native()) + ": " + aReason +
                          ".");
  }

  fs::path FPath;
  const TGuardedFile& FFile;
  std::deque<fs::path> FPending;
};

}  // namespace

void RefuseUnsafeLocation(const std::filesystem::path& aPath, const TGuardedFile& aFile) {
  TLocationCheck(aPath, aFile).Run();
}
