/*
 * Checks the text of systemd unit files, the rules for which files a service may be given, and the
 * installer that writes units and tells systemd about them. The text tests compose a unit in
 * memory and pick single lines out of it by key. The permission tests build real files with chosen
 * owners and modes, which takes root, and skip what they cannot set up. The installer tests write
 * to a scratch directory and talk to a fake systemd on a private bus that records the calls it
 * gets, or use a bus address where nothing listens to get the offline behaviour.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "framework/Errors.h"
#include "platform/service/Service.Installer.Systemd.h"
#include "tests/platform/service/support/Fake.Systemd.h"
#include "tests/platform/service/support/Service.Reachable.Directory.h"
#include "tests/support/Expect.Raises.h"

namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up in the caller's
// comparison and not here.
std::string ReadFile(const std::filesystem::path& aPath) {
  std::ifstream file(aPath);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Returns the first line for a key, with the key itself, or an empty string if there is none. The
// line feed before the key and the equals sign after it make the match exact: "Restart" does not
// find "RestartSec=10". A key on the very first line of the text is not found, as no line feed
// precedes it.
std::string Line(const std::string& aText, const std::string& aKey) {
  const std::size_t start = aText.find("\n" + aKey + "=");
  if (start == std::string::npos) return {};
  const std::size_t end = aText.find('\n', start + 1);
  // For "[Service]\nRestartSec=10\n" start is 9 and end is 23, so 13 characters are taken from
  // position 10. If the last line has no line feed, end is npos and substr stops at the end of the
  // text.
  return aText.substr(start + 1, end - start - 1);
}

TEST(ServiceUnitTest, CommandLineAndDescriptionAreQuotedForSystemd) {
  struct TCase {
    const char* Name;
    std::string Executable;
    std::vector<std::string> Parameters;
    std::string DisplayName;
    // The executable is always quoted, a parameter only when it needs it: /name stays bare, "a b"
    // does not. Inside the quotes, quotes and backslashes get a backslash. Percent signs and
    // dollars are doubled, because systemd would otherwise expand them as specifiers and
    // variables.
    std::string ExpectedExecStart;
    std::string ExpectedDescription;
  } cases[] = {
      {"plain", "/opt/varn/appserver-host", {}, "Varn Application Server",
       "ExecStart=\"/opt/varn/appserver-host\"", "Description=Varn Application Server"},
      {"instance", "/opt/varn/appserver-host", {"/name", "Blue"}, "Varn Application Server (Blue)",
       "ExecStart=\"/opt/varn/appserver-host\" /name Blue", "Description=Varn Application Server (Blue)"},
      {"space, quote, backslash", "/opt/my \"varn\"\\x/host", {}, "V",
       "ExecStart=\"/opt/my \\\"varn\\\"\\\\x/host\"", "Description=V"},
      {"specifiers and variables", "/opt/100%/$HOME/host", {"a b"}, "100% sure",
       "ExecStart=\"/opt/100%%/$$HOME/host\" \"a b\"", "Description=100%% sure"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const std::string unit =
        ComposeUnitFile({"AppServerService", testCase.DisplayName, testCase.Executable, testCase.Parameters});
    EXPECT_EQ(Line(unit, "ExecStart"), testCase.ExpectedExecStart);
    EXPECT_EQ(Line(unit, "Description"), testCase.ExpectedDescription);
  }
}

// Each instance's dynamic user gets a logs directory of its own, where
// logrotate's file looks for the access log.
TEST(ServiceUnitTest, EachInstanceLogsInADirectoryOfItsOwn) {
  // The directory follows the unit's name, not the /name parameter, so two units share a log
  // directory only if they share a name. systemd takes the path as relative to its log root.
  EXPECT_EQ(Line(ComposeUnitFile({"AppServerService", "Varn", "/opt/host", {}}), "LogsDirectory"),
            "LogsDirectory=appserver/AppServerService");
  EXPECT_EQ(Line(ComposeUnitFile({"VarnAppServer_Blue", "Varn", "/opt/host", {"/name", "Blue"}}), "LogsDirectory"),
            "LogsDirectory=appserver/VarnAppServer_Blue");
}

// A stop that drains outlasts systemd's own stop timeout: the unit gives it
// the time the service asks for, and leaves systemd's default otherwise.
TEST(ServiceUnitTest, AStopTimeoutIsWrittenOnlyWhenTheServiceAsksForOne) {
  // systemd reads a bare number as seconds, so 340 needs no unit.
  EXPECT_EQ(Line(ComposeUnitFile({"S", "Varn", "/opt/host", {}, std::chrono::seconds(340)}), "TimeoutStopSec"),
            "TimeoutStopSec=340");
  // The empty string means that the line is absent, not that it has an empty value.
  EXPECT_EQ(Line(ComposeUnitFile({"S", "Varn", "/opt/host", {}}), "TimeoutStopSec"), "");
}

// A line feed in the description or the path would end its line and let the rest be read as a
// directive of its own, as the ExecStartPre text shows. systemd also wants an absolute path for
// the executable.
TEST(ServiceUnitTest, RefusesWhatAUnitFileCannotHold) {
  EXPECT_THROW(ComposeUnitFile({"S", "Varn", "relative/host", {}}), EAppServerError);
  EXPECT_THROW(ComposeUnitFile({"S", "Varn\nExecStartPre=/bin/sh", "/opt/host", {}}), EAppServerError);
  EXPECT_THROW(ComposeUnitFile({"S", "Varn", "/opt/ho\nst", {}}), EAppServerError);
  TScratchDirectory directory;
  TServiceInstaller_Systemd installer(directory.Path(), "unix:path=/nonexistent/bus");
  // The name becomes the unit's file name, so a slash in it would lead to another directory. Empty
  // names and names with spaces are refused as well.
  for (const char* name : {"../evil", "a/b", "", "a b"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(installer.Install({name, "Varn", "/opt/host", {}}), EAppServerError);
  }
  // The name is checked before anything is written, so a refused install leaves no file in the
  // directory.
  EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
}

// systemctl reload sends the service's reload signal to its main process.
TEST(ServiceUnitTest, AReloadSignalsTheMainProcess) {
  // This dollar stays single, unlike one in the executable's path: MAINPID is a variable that
  // systemd sets for the reload command, and it has to be expanded for the signal to find its
  // process.
  EXPECT_EQ(Line(ComposeUnitFile({"S", "Varn", "/opt/host", {}}), "ExecReload"),
            "ExecReload=/bin/sh -c \"kill -USR1 $MAINPID\"");
}

// A credential's path takes the rest of its line: nothing in it may start
// another line or expand.
TEST(ServiceUnitTest, CredentialsAreWrittenSoThatNoPathCanAddALine) {
  // Composes a unit with a single credential, so that each check varies only the name or the path.
  const auto unit = [](const std::string& aName, const std::string& aPath) {
    return ComposeUnitFile({"S", "Varn", "/opt/host", {}, std::nullopt, {{aName, aPath, true}}});
  };
  // The space needs no quotes, since the path runs to the end of the line. Quotes would become
  // part of the path.
  EXPECT_EQ(Line(unit("tls-key", "/etc/ssl/private/host key.pem"), "LoadCredential"),
            "LoadCredential=tls-key:/etc/ssl/private/host key.pem");
  EXPECT_EQ(Line(unit("tls-key", "/etc/100%/key.pem"), "LoadCredential"), "LoadCredential=tls-key:/etc/100%%/key.pem");
  const std::string both = ComposeUnitFile(
      {"S", "Varn", "/opt/host", {}, std::nullopt, {{"tls-key", "/k.pem", true}, {"tls-certificate", "/c.pem", false}}});
  // Line returns only the first match, so the whole text is searched to show that both credentials
  // are written, next to each other and in the order given.
  EXPECT_NE(both.find("\nLoadCredential=tls-key:/k.pem\nLoadCredential=tls-certificate:/c.pem\n"), std::string::npos)
      << both;
  // Each row holds one character or form that would change how the unit is read. With the name
  // "tls:key", for example, systemd would split at the first colon and take "tls" as the name and
  // "key:/k.pem" as the path.
  const struct {
    const char* Name;
    std::string Credential;
    std::string Path;
  } refused[] = {
      {"a line feed", "tls-key", "/k.pem\nExecStartPre=/bin/sh -c id"},
      {"a carriage return", "tls-key", "/k.pem\rUser=root"},
      {"a trailing backslash, which joins the next line", "tls-key", "/keys\\"},
      {"a relative path", "tls-key", "key.pem"},
      {"a name with a colon", "tls:key", "/k.pem"},
      {"a name with a line feed", "tls\nUser=root", "/k.pem"},
  };
  for (const auto& testCase : refused) {
    SCOPED_TRACE(testCase.Name);
    EXPECT_THROW(unit(testCase.Credential, testCase.Path), EAppServerError);
  }
}

// The key goes to the service as a credential, and only a key that no
// other user may read; a certificate only when the service could not read
// it where it lies.
TEST(ServiceReachabilityTest, CredentialsGoAsTheyMustAndAKeyOthersMayReadIsRefused) {
  namespace fs = std::filesystem;
  TServiceReachableDirectory reachable;
  if (!reachable.Available()) GTEST_SKIP() << TServiceReachableDirectory::WhyUnavailable;
  const fs::path base = reachable.Path();
  fs::create_directory(base / "private");
  // Only the owner may enter this directory, so the certificate in it is out of the service's
  // reach although its own mode, 0644, lets everyone read it.
  fs::permissions(base / "private", fs::perms(0700));
  for (const auto& [file, mode] : std::initializer_list<std::pair<fs::path, int>>{
           {"key.pem", 0600}, {"group-key.pem", 0640}, {"open-key.pem", 0644}, {"theirs-key.pem", 0600},
           {"chain.pem", 0644}, {"private/chain.pem", 0644}}) {
    std::ofstream(base / file) << "PEM";
    // The mode is set after the file is created, because the process's umask may take bits away
    // from the mode a new file gets.
    fs::permissions(base / file, fs::perms(mode));
  }
  ASSERT_EQ(chown((base / "theirs-key.pem").c_str(), 65534, 65534), 0);
  const struct {
    const char* Name;
    std::vector<TServiceCredential> Given;
    // The key is listed in both accepted cases, the certificate only in the one where it lies in
    // the closed directory. The group-readable key, mode 0640, is accepted: the check is on other
    // users, not on the group.
    std::vector<std::string> Loaded;  // names
    std::string Refusal;
  } cases[] = {
      {"root's key, a readable certificate", {{"tls-key", base / "key.pem", true}, {"tls-certificate", base / "chain.pem", false}},
       {"tls-key"}, ""},
      {"a certificate the service cannot reach",
       {{"tls-key", base / "group-key.pem", true}, {"tls-certificate", base / "private/chain.pem", false}},
       {"tls-key", "tls-certificate"}, ""},
      {"a key others may read", {{"tls-key", base / "open-key.pem", true}}, {}, "other users may read or write it (chmod o-rw"},
      {"a key another user owns", {{"tls-key", base / "theirs-key.pem", true}}, {}, "belongs to uid 65534, not root"},
      {"no key", {{"tls-key", base / "none.pem", true}}, {}, "No such file or directory"},
      {"a directory", {{"tls-key", base / "private", true}}, {}, "it is not a regular file"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    try {
      std::vector<std::string> loaded;
      for (const auto& credential : CredentialsToLoad(testCase.Given)) loaded.push_back(credential.Name);
      EXPECT_EQ(loaded, testCase.Loaded);
      // Reached only when nothing was thrown, so a row that expects a refusal fails here.
      EXPECT_EQ(testCase.Refusal, "");
    } catch (const EAppServerError& error) {
      // An empty text is found in every message, so the search below would pass for a row that
      // expects no refusal. This check is what fails such a row when it throws.
      EXPECT_NE(testCase.Refusal, "") << error.what();
      EXPECT_NE(std::string(error.what()).find(testCase.Refusal), std::string::npos) << error.what();
    }
  }
}

// A permanent failure's exit code ends the retries; a taken port is retried
// within a start limit, which belongs in [Unit].
TEST(ServiceUnitTest, RestartsStopAtPermanentFailuresAndAtTheStartLimit) {
  const std::string unit = ComposeUnitFile({"S", "Varn", "/opt/host", {}});
  // Everything before the [Service] header is kept, so a start limit written in the later section
  // would not be found.
  const std::string unitSection = unit.substr(0, unit.find("\n[Service]\n"));
  for (const char* line : {"StartLimitIntervalSec=600", "StartLimitBurst=30"}) {
    EXPECT_NE(unitSection.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << unit;
  }
  EXPECT_EQ(Line(unit, "Restart"), "Restart=on-failure");
  // The delay and the start limit belong together: a start that fails at once is repeated every 10
  // seconds, so the thirtieth comes after about 290 seconds, well within the 600. With a delay
  // much above 20 seconds, thirty starts would no longer fit in the interval and the retries would
  // not end.
  EXPECT_EQ(Line(unit, "RestartSec"), "RestartSec=10");
  EXPECT_EQ(Line(unit, "RestartPreventExitStatus"), "RestartPreventExitStatus=2 3");
}

// Whether the service a unit starts could use a file, decided on real
// files: most cases need root, who alone makes what a dynamic user reaches.
TEST(ServiceReachabilityTest, RefusesWhatTheServiceCouldNotReach) {
  namespace fs = std::filesystem;
  TServiceReachableDirectory reachable;
  TScratchDirectory temporary;
  const fs::path base = reachable.Path();
  const struct {
    const char* Name;
    fs::path Path;
    TServiceFile File;
    // False for places that are refused by their path alone, so those rows need no prepared files
    // and run for any user. The others depend on owners and modes that only root can set up.
    bool NeedsRoot;
    // A part of the expected message, not all of it.
    std::string Expected;  // empty: reachable
  } cases[] = {
      {"an installed executable", base / "bin" / "host", TServiceFile::Executable, true, ""},
      {"an installed package", base / "bin" / "Echo.sm.catalog.so", TServiceFile::Package, true, ""},
      {"a configuration file", base / "etc" / "appserver.json", TServiceFile::Configuration, true, ""},
      {"under /home", "/home/someone/build/bin/appserver-host", TServiceFile::Executable, false,
       "\"/home/someone/build/bin/appserver-host\": it lies in /home, which systemd hides from the service "
       "(ProtectHome=yes)"},
      {"under /root", "/root/appserver.json", TServiceFile::Configuration, false, "(ProtectHome=yes)"},
      {"under /run/user", "/run/user/1000/appserver-host", TServiceFile::Executable, false, "(ProtectHome=yes)"},
      {"under /var/tmp", "/var/tmp/x/Echo.sm.catalog.so", TServiceFile::Package, false, "(PrivateTmp=yes)"},
      {"under /tmp", temporary.Path() / "host", TServiceFile::Executable, false, "lies in /tmp"},
      {"a link into /tmp", base / "bin" / "linked-host", TServiceFile::Executable, true,
       "its links lead to \"" + (temporary.Path() / "host").string() + "\", which lies in /tmp"},
      {"missing", base / "bin" / "none", TServiceFile::Executable, true, "cannot examine it"},
      {"a directory others may not search", base / "private" / "host", TServiceFile::Executable, true,
       "may not search the directory \"" + (base / "private").string() + "\" (chmod o+x"},
      {"an executable others may not run", base / "bin" / "own-host", TServiceFile::Executable, true,
       "may not run it (chmod o+x"},
      {"a package others may not read", base / "bin" / "Own.sm.catalog.so", TServiceFile::Package, true,
       "may not load it (chmod o+r"},
      {"a directory another user owns", base / "theirs" / "host", TServiceFile::Executable, true,
       "\"" + (base / "theirs").string() + "\" belongs to"},
      {"a package in a directory its group may write", base / "shared" / "Echo.sm.catalog.so", TServiceFile::Package,
       true, "the service would refuse it: Refusing to load package"},
  };
  if (reachable.Available()) {
    for (const char* directory : {"bin", "etc", "private", "theirs", "shared"}) fs::create_directory(base / directory);
    // Others may not search this directory, so the file in it is refused even though its own mode,
    // 0755, would let anyone run it.
    fs::permissions(base / "private", fs::perms(0700));
    // Write permission for the group is enough to have a package refused, since a group member
    // could replace the file in the directory.
    fs::permissions(base / "shared", fs::perms(0775));
    ASSERT_EQ(chown((base / "theirs").c_str(), 65534, 65534), 0);
    // The modes are chosen one fault at a time: own-host has no execute right for others,
    // Own.sm.catalog.so no read right. A package needs only to be read, so 0644 is enough for
    // Echo.sm.catalog.so, while host needs 0755.
    for (const auto& [file, mode] : std::initializer_list<std::pair<fs::path, int>>{
             {"bin/host", 0755}, {"bin/Echo.sm.catalog.so", 0644}, {"etc/appserver.json", 0644},
             {"private/host", 0755}, {"bin/own-host", 0700}, {"bin/Own.sm.catalog.so", 0600},
             {"theirs/host", 0755}, {"shared/Echo.sm.catalog.so", 0644}}) {
      std::ofstream(base / file) << "x";
      fs::permissions(base / file, fs::perms(mode));
    }
    std::ofstream(temporary.Path() / "host") << "x";
    // The link lies in an acceptable directory and its target does not, which shows that the path
    // is judged by where its links end.
    fs::create_symlink(temporary.Path() / "host", base / "bin" / "linked-host");
  }
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // A row that needs root is passed over without ending the test, so the places hidden by path
    // are still checked for an ordinary user.
    if (testCase.NeedsRoot && !reachable.Available()) continue;
    try {
      RefuseUnreachableByService(testCase.Path, testCase.File);
      EXPECT_EQ(testCase.Expected, "") << "reachable";
    } catch (const EAppServerError& error) {
      const std::string message = error.what();
      EXPECT_NE(testCase.Expected, "") << message;
      EXPECT_NE(message.find(testCase.Expected), std::string::npos) << message;
      EXPECT_EQ(message.find(".."), std::string::npos) << message;
      // The advice depends on the kind of file: a configuration is to be moved to /etc/appserver/,
      // while an executable or a package is to be installed with cmake.
      const bool configuration = testCase.File == TServiceFile::Configuration;
      EXPECT_NE(message.find(configuration ? "/etc/appserver/" : "cmake --install"), std::string::npos) << message;
    }
  }
  // The skip comes last, after the rows that need no root have run. A failure among them still
  // counts as a failure.
  if (!reachable.Available()) GTEST_SKIP() << "only the hidden places were tried: " << TServiceReachableDirectory::WhyUnavailable;
}

// The members are built in the order they are declared, and the fake systemd and the installer
// both take the bus's address, so FBus has to stay first. It is also destroyed last, after both of
// its users.
class ServiceInstallerSystemdTest : public ::testing::Test {
 protected:
  TPrivateBus FBus;
  TFakeSystemd FSystemd{FBus.GetAddress()};
  TScratchDirectory FDirectory;
  TServiceInstaller_Systemd FInstaller{FDirectory.Path(), FBus.GetAddress()};
  const TServiceUnit FUnit{"VarnAppServer_Blue", "Varn Application Server (Blue)", "/opt/host", {"/name", "Blue"}};
};

TEST_F(ServiceInstallerSystemdTest, InstallEnablesAndReloadsUninstallDisablesAndReloads) {
  const std::string installed = FInstaller.Install(FUnit);
  const auto unitFile = FDirectory.Path() / "VarnAppServer_Blue.service";
  EXPECT_NE(installed.find("enabled"), std::string::npos) << installed;
  EXPECT_EQ(Line(ReadFile(unitFile), "ExecStart"), "ExecStart=\"/opt/host\" /name Blue");
  // The comparison is exact, mode 0644: others can read the unit, but only its owner can change
  // it.
  EXPECT_EQ(std::filesystem::status(unitFile).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);

  // Paused, the service does not serve, but its process runs.
  FSystemd.SetUnit("VarnAppServer_Blue.service", "active", "running", "Paused, not serving");
  // Uninstalling does not stop a running service. It removes the unit and returns a message with
  // the command that stops it.
  const std::string removed = FInstaller.Uninstall("VarnAppServer_Blue");
  EXPECT_FALSE(std::filesystem::exists(unitFile));
  EXPECT_NE(removed.find("keeps running until stopped: systemctl stop VarnAppServer_Blue.service"), std::string::npos)
      << removed;
  const auto calls = FSystemd.GetCalls();
  // The order is part of the check. Installing enables the unit and then reloads. Uninstalling
  // disables it, asks for its state while systemd still knows the unit, and reloads last.
  const std::vector<std::string> expected{"EnableUnitFiles VarnAppServer_Blue.service", "Reload",
                                          "DisableUnitFiles VarnAppServer_Blue.service",
                                          "GetUnit VarnAppServer_Blue.service", "ActiveState VarnAppServer_Blue.service",
                                          "SubState VarnAppServer_Blue.service",
                                          "StatusText VarnAppServer_Blue.service", "Reload"};
  EXPECT_EQ(calls, expected);
}

TEST_F(ServiceInstallerSystemdTest, RefusalsKeepTheUnitFileAndSayWhatToRun) {
  FSystemd.RefuseUnitFileChanges();
  // The unit file is written before systemd is asked to enable it, and it stays when systemd
  // refuses, so the commands in the message are enough to finish the installation.
  ExpectRaises<EAppServerError>([&] { FInstaller.Install(FUnit); },
                                {"Access denied", "systemctl daemon-reload && systemctl enable VarnAppServer_Blue.service"});
  const auto unitFile = FDirectory.Path() / "VarnAppServer_Blue.service";
  EXPECT_TRUE(std::filesystem::exists(unitFile));
  // Uninstalling asks systemd to disable the unit before deleting the file. If that is refused,
  // the error comes first and the file is kept.
  EXPECT_THROW(FInstaller.Uninstall("VarnAppServer_Blue"), EAppServerError);
  EXPECT_TRUE(std::filesystem::exists(unitFile)) << "a unit systemd would not disable stays";
}

TEST(ServiceInstallerSystemdOfflineTest, WithoutSystemdTheUnitIsWrittenAndRemovedWithItsLink) {
  TScratchDirectory directory;
  // No bus answers at this address. Unlike a refusal by systemd, this is not an error: the file
  // work is done and the returned text names the commands still to be run.
  TServiceInstaller_Systemd installer(directory.Path(), "unix:path=/nonexistent/bus");
  const std::string installed = installer.Install({"AppServerService", "Varn Application Server", "/opt/host", {}});
  EXPECT_NE(installed.find("systemd is not reachable"), std::string::npos) << installed;
  EXPECT_NE(installed.find("run: systemctl daemon-reload && systemctl enable AppServerService.service"),
            std::string::npos)
      << installed;
  // An offline "systemctl enable" makes this link; removing the unit takes it too.
  std::filesystem::create_directory(directory.Path() / "multi-user.target.wants");
  std::filesystem::create_symlink(directory.Path() / "AppServerService.service",
                                  directory.Path() / "multi-user.target.wants" / "AppServerService.service");
  installer.Uninstall("AppServerService");
  EXPECT_FALSE(std::filesystem::exists(directory.Path() / "AppServerService.service"));
  // is_symlink looks at the link itself. exists would follow it to the deleted unit file and
  // answer false even if the link had been left behind.
  EXPECT_FALSE(std::filesystem::is_symlink(directory.Path() / "multi-user.target.wants" / "AppServerService.service"));
  // Only this unit's link is taken away. The directory stays, as it may hold the links of other
  // units.
  EXPECT_TRUE(std::filesystem::exists(directory.Path() / "multi-user.target.wants"));
}

}  // namespace
