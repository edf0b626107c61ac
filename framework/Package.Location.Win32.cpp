// Whether others could replace a package or the configuration file, read from the owners and access
// control lists of the path. Windows resolves a path lexically, then
// follows links and junctions where they lie, so two chains decide which
// file is loaded: the path as named (its folders, and each link by its own
// access list) and, when links make it differ, the path it resolves to.
// Every folder from the drive's root down and the file itself must belong to
// this process's user, SYSTEM, the Administrators or TrustedInstaller (which
// owns what Windows ships: Program Files, System32), and no one else may
// change them:
// - An allow entry for anyone else that grants write, append, delete, a
//   change of the access list or of the owner, or generic write or all
//   refuses the file; on a folder, deleting a child refuses it too.
// - Adding files or subfolders to a folder above the package's own folder is
//   harmless (Windows lets any user add folders to a drive's root): that
//   replaces no entry on the path. On the package's own folder it is
//   refused, since every package there is loaded.
// - Entries that are only inherited by children (inherit-only) do not apply
//   to the object itself and are skipped. CREATOR OWNER and OWNER RIGHTS on
//   the object itself stand for its owner, whom the owner rule already
//   trusts. Deny entries are not weighed: a grant refuses even when a deny
//   might hide it, which errs towards refusing.
// - A missing access list (a NULL DACL) lets everyone do everything.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/Errors.h"
#include "framework/Package.Location.Win32.h"
#include "framework/Platform.Win32.h"
#include "framework/Platform.h"
#include "framework/Text.Quoted.h"

namespace {

namespace fs = std::filesystem;

struct TCloseHandle {
  void operator()(HANDLE aHandle) const noexcept { CloseHandle(aHandle); }
};
using THandle = std::unique_ptr<void, TCloseHandle>;

constexpr ACCESS_MASK FileWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK AddEntryRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
constexpr ACCESS_MASK PackageFolderWriteRights = FileWriteRights | AddEntryRights | FILE_DELETE_CHILD;
constexpr ACCESS_MASK UpperFolderWriteRights = PackageFolderWriteRights & ~AddEntryRights;

using TPlace = TLocationPlace;

// A path as messages quote it, in UTF-8.
std::string QuotedPath(const fs::path& aPath) { return Quoted(Utf8Text(aPath.native())); }

std::string SidText(PSID aSid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(aSid, &text)) return "an unknown account";
  const std::unique_ptr<wchar_t, TLocalFree> owned(text);
  return Utf8Text(text);
}

// "Everyone", "BUILTIN\Users", or the SID in the "*S-1-..." form that icacls
// takes when the account has no name.
std::string AccountName(PSID aSid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, aSid, name, &nameSize, domain, &domainSize, &use)) {
    std::string sid(1, '*');
    sid += SidText(aSid);
    return sid;
  }
  const std::wstring account = domainSize == 0 ? std::wstring(name) : std::wstring(domain) + L"\\" + name;
  return Utf8Text(account);
}

// What aFill writes, in a buffer grown until it fits: aFill returns the
// length written, the size it needs when the buffer is too small, or 0 when
// it fails (then the text is empty).
template <class TFill>
std::wstring TextOfSystem(TFill aFill) {
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = aFill(text.data(), static_cast<DWORD>(text.size()));
    if (length < text.size()) {
      text.resize(length);
      return text;
    }
    text.resize(length);
  }
}

bool IsWellKnown(PSID aSid, WELL_KNOWN_SID_TYPE aType) { return IsWellKnownSid(aSid, aType) != FALSE; }

// NT SERVICE\TrustedInstaller, whose service SID derives from its name alone
// and so is the same on every Windows; Windows has no well-known type for it.
bool IsTrustedInstaller(PSID aSid) {
  static const std::vector<BYTE> trustedInstaller = [] {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &sid))
      return std::vector<BYTE>();
    const std::unique_ptr<void, TLocalFree> owned(sid);
    const auto* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
  }();
  return !trustedInstaller.empty() && EqualSid(aSid, const_cast<BYTE*>(trustedInstaller.data()));
}

// The rule applied to one object's owner and access list; the messages name
// the path being checked and what it guards.
class TSecurityRule {
 public:
  TSecurityRule(const fs::path& aPath, const TGuardedFile& aFile, PSID aUser)
      : FPath(aPath), FFile(aFile), FUser(aUser) {}

  void Check(const TObjectSecurity& aObject) const {
    const std::string what = (aObject.IsFolder ? "the folder " : "the file ") + QuotedPath(aObject.Path);
    RefuseForeignOwner(what, aObject.Path, aObject.Owner);
    RefuseWritableByOthers(what, aObject.Path, aObject.Dacl, aObject.Place);
  }

 private:
  [[noreturn]] void Refuse(const std::string& aReason) const {
    throw EAppServerError("Refusing to " + std::string(FFile.Action) + " " + QuotedPath(FPath) + ": " + aReason +
                          ".");
  }

  bool IsTrusted(PSID aSid) const {
    return EqualSid(aSid, FUser) || IsWellKnown(aSid, WinLocalSystemSid) ||
           IsWellKnown(aSid, WinBuiltinAdministratorsSid) || IsTrustedInstaller(aSid);
  }

  void RefuseForeignOwner(const std::string& aWhat, const fs::path& aPath, PSID aOwner) const {
    if (aOwner != nullptr && IsTrusted(aOwner)) return;
    const std::string owner = aOwner != nullptr ? AccountName(aOwner) : "no one";
    Refuse(aWhat + " belongs to " + owner + ", who could replace the " + FFile.Noun + " and " + FFile.Harm +
           "; only " + AccountName(FUser) +
           ", the user of this process, SYSTEM, the Administrators or TrustedInstaller may own it. Give it to the "
           "Administrators (icacls " +
           QuotedPath(aPath) + " /setowner *S-1-5-32-544)");
  }

  void RefuseWritableByOthers(const std::string& aWhat, const fs::path& aPath, PACL aDacl, TPlace aPlace) const {
    const std::string consequence = ", who could then " + std::string(FFile.Harm) + ". ";
    if (aDacl == nullptr) {
      Refuse(aWhat + " has no access control list, so any user may change it" + consequence +
             "Give it the one it inherits (icacls " + QuotedPath(aPath) + " /reset)");
    }
    const ACCESS_MASK rights = aPlace == TPlace::Package         ? FileWriteRights
                               : aPlace == TPlace::PackageFolder ? PackageFolderWriteRights
                                                                 : UpperFolderWriteRights;
    std::string writers;
    std::string accounts;
    bool inherited = false;
    bool addsEntries = false;
    for (DWORD i = 0; i < aDacl->AceCount; ++i) {
      ACE_HEADER* header = nullptr;
      if (!GetAce(aDacl, i, reinterpret_cast<void**>(&header))) continue;
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
      if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      // Both kinds of allow entry start alike: header, mask, then the SID.
      const auto* entry = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      const PSID sid = const_cast<DWORD*>(&entry->SidStart);
      if ((entry->Mask & rights) == 0 || IsTrusted(sid) || IsWellKnown(sid, WinCreatorOwnerSid) ||
          IsWellKnown(sid, WinCreatorOwnerRightsSid)) {
        continue;
      }
      const std::string name = AccountName(sid);
      if (accounts.find("\"" + name + "\"") != std::string::npos) continue;
      writers += (writers.empty() ? "" : " and ") + name;
      accounts += " \"" + name + "\"";
      inherited = inherited || (header->AceFlags & INHERITED_ACE) != 0;
      addsEntries = addsEntries || (entry->Mask & (AddEntryRights | GENERIC_WRITE | GENERIC_ALL)) != 0;
    }
    if (writers.empty()) return;
    const bool besidePackage = aPlace == TPlace::PackageFolder && addsEntries;
    const std::string note =
        besidePackage ? " (others could put " + std::string(FFile.Neighbours) + " beside this one)" : "";
    const std::string remedy = inherited ? "Stop the inheritance and remove that permission (icacls " +
                                               QuotedPath(aPath) + " /inheritance:d, then icacls " + QuotedPath(aPath) +
                                               " /remove:g" + accounts + ")"
                                         : "Remove that permission (icacls " + QuotedPath(aPath) + " /remove:g" +
                                               accounts + ")";
    Refuse(aWhat + " is writable by " + writers + note + consequence + remedy);
  }

  fs::path FPath;
  const TGuardedFile& FFile;
  PSID FUser;
};

class TLocationCheck {
 public:
  TLocationCheck(const fs::path& aPath, const TGuardedFile& aFile) : FPath(aPath), FFile(aFile) {
    ReadProcessUser();
  }

  void Run() {
    const fs::path named = FullPath(FPath);
    CheckChain(named);
    const fs::path resolved = ResolvedPath(named);
    if (CompareStringOrdinal(named.c_str(), -1, resolved.c_str(), -1, TRUE) != CSTR_EQUAL) CheckChain(resolved);
  }

 private:
  void ReadProcessUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) Fail("cannot read this process's user");
    const THandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    FUser.resize(size);
    if (!GetTokenInformation(token, TokenUser, FUser.data(), size, &size)) Fail("cannot read this process's user");
  }

  PSID User() const { return reinterpret_cast<const TOKEN_USER*>(FUser.data())->User.Sid; }

  [[noreturn]] void Fail(const std::string& aWhat) const {
    throw EAppServerError("Cannot " + std::string(FFile.Action) + " " + QuotedPath(FPath) + ": " + aWhat + ": " +
                          SystemErrorText(GetLastError()));
  }

  // The root, every folder below it and the last component, in that order.
  void CheckChain(const fs::path& aPath) const {
    std::vector<fs::path> chain{aPath.root_path()};
    for (const auto& part : aPath.relative_path()) {
      if (!part.empty()) chain.push_back(chain.back() / part);
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const TPlace place = i + 1 == chain.size()   ? TPlace::Package
                           : i + 2 == chain.size() ? TPlace::PackageFolder
                                                   : TPlace::UpperFolder;
      CheckObject(chain[i], place);
    }
  }

  // For reading the owner and access list; with FILE_FLAG_OPEN_REPARSE_POINT
  // a link itself, not what it points to.
  THandle Open(const fs::path& aPath, DWORD aFlags) const {
    const HANDLE handle =
        CreateFileW(aPath.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | aFlags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) Fail("cannot examine " + QuotedPath(aPath));
    return THandle(handle);
  }

  // The path as Windows reads it: made absolute, "." and ".." taken away
  // and separators made backslashes, links not followed.
  fs::path FullPath(const fs::path& aPath) const {
    const std::wstring full = TextOfSystem([&](wchar_t* aBuffer, DWORD aSize) {
      return GetFullPathNameW(aPath.c_str(), aSize, aBuffer, nullptr);
    });
    if (full.empty()) Fail("cannot make " + QuotedPath(aPath) + " a full path");
    return full;
  }

  // The path with every link and junction followed, in its usual drive form.
  fs::path ResolvedPath(const fs::path& aPath) const {
    const THandle file = Open(aPath, 0);
    const std::wstring text = TextOfSystem([&](wchar_t* aBuffer, DWORD aSize) {
      return GetFinalPathNameByHandleW(file.get(), aBuffer, aSize, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    if (text.empty()) Fail("cannot resolve " + QuotedPath(aPath));
    if (text.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + text.substr(8);
    if (text.starts_with(L"\\\\?\\")) return text.substr(4);
    return text;
  }

  // A link counts itself, not what it points to: whoever may change it may
  // point it elsewhere. Its target is checked on the resolved chain.
  void CheckObject(const fs::path& aPath, TPlace aPlace) const {
    const THandle object = Open(aPath, FILE_FLAG_OPEN_REPARSE_POINT);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(object.get(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                        &dacl, nullptr, &descriptor);
    const std::unique_ptr<void, TLocalFree> ownedDescriptor(descriptor);
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      Fail("cannot read the owner and access list of " + QuotedPath(aPath));
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool isFolder = aPlace != TPlace::Package || (GetFileInformationByHandle(object.get(), &information) &&
                                                        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    TSecurityRule(FPath, FFile, User()).Check({aPath, aPlace, isFolder, owner, dacl});
  }

  fs::path FPath;
  const TGuardedFile& FFile;
  std::vector<BYTE> FUser;
};

}  // namespace

void RefuseUnsafeLocation(const std::filesystem::path& aPath, const TGuardedFile& aFile) {
  TLocationCheck(aPath, aFile).Run();
}

void RefuseUnsafeSecurity(const std::filesystem::path& aPath, const TGuardedFile& aFile, PSID aUser,
                          const TObjectSecurity& aObject) {
  TSecurityRule(aPath, aFile, aUser).Check(aObject);
}
