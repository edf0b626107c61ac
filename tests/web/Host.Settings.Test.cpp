// The host's settings: the switch forms, every key of the configuration
// file, the refusals that name their key and file, the file read from where
// it lies, a switch winning over the file, and a bridge that serves on the
// settings' addresses, again after a restart.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/methods/Session.Manager.h"
#include "tests/support/Child.Process.h"
#include "tests/support/Http.Test.Client.h"
#include "tests/web/Web.Test.Packages.h"
#include "web/AppServer.Settings.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Switches and a JSON configuration file are turned into one THostSettings, and most tests check
// this without a server. Tables of cases pair an input with either a predicate on the settings or
// a part of the expected refusal, which Refusal catches as text. Bad switches raise EUsageError
// and bad files EAppServerError, so the type a test asks for is part of its check.
// HostSettingsFile adds real files in a scratch directory. The process tests at the end apply
// settings to the whole process with SetHostSettings and must put the defaults back.
bool Contains(const std::string& aText, const std::string& aPart) { return aText.find(aPart) != std::string::npos; }

// The message that aRead raises, "" when it raises none.
template <class TError>
std::string Refusal(const std::function<void()>& aRead) {
  // Only TError is caught, so an error of an unrelated type leaves this function and fails the
  // test. When nothing is raised the result is "", in which no expected text is found, so a
  // missing refusal fails as well.
  try {
    aRead();
  } catch (const TError& error) {
    return error.what();
  }
  return "";
}

// The list of default files is empty, so no file is read unless the parameters name one with
// "/config".
THostSettings FromSwitches(const std::vector<std::string>& aParameters) {
  return ReadHostSettings(TCommandLine(aParameters), {});
}

TEST(HostSettingsTest, SwitchesInEveryForm) {
  const struct {
    const char* Name;
    std::vector<std::string> Parameters;
    // The predicate gets the finished settings, so a case can also check fields that its switches
    // leave alone.
    std::function<bool(const THostSettings&)> Holds;
  } cases[] = {
      {"none: the defaults", {},
       [](const THostSettings& aSettings) {
         return aSettings.Port == 80 && aSettings.Addresses.empty() && aSettings.Limits.IoThreads == 0 &&
                aSettings.File.empty();
       }},
      {"port after a space", {"/port", "8080"}, [](const THostSettings& aSettings) { return aSettings.Port == 8080; }},
      {"port after a colon, any case", {"-PORT:8081"},
       [](const THostSettings& aSettings) { return aSettings.Port == 8081; }},
      {"bind repeated", {"/bind", "127.0.0.1", "-Bind:::1"},
       [](const THostSettings& aSettings) {
         // In "-Bind:::1" the first colon ends the switch's name and the rest, "::1", is the
         // value. Repeated switches add to the list in the order given.
         return aSettings.Addresses == std::vector<std::string>{"127.0.0.1", "::1"};
       }},
      {"threads", {"/threads", "2", "/console"},
       [](const THostSettings& aSettings) { return aSettings.Limits.IoThreads == 2; }},
      {"route", {"/route", "blue-1_A"}, [](const THostSettings& aSettings) { return aSettings.Sessions.Route == "blue-1_A"; }},
      {"a route of digits stays text", {"/route:07"},
       [](const THostSettings& aSettings) { return aSettings.Sessions.Route == "07"; }},
      {"no route by default", {"/port", "8080"}, [](const THostSettings& aSettings) { return aSettings.Sessions.Route.empty(); }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    EXPECT_TRUE(testCase.Holds(FromSwitches(testCase.Parameters)));
  }
}

#if !defined(_WIN32)
TEST(HostSettingsTest, TlsFromTheSwitchesAndTheFile) {
  const struct {
    const char* Name;
    std::vector<std::string> Switches;
    // The text is written to a file that "/config" names, so each case goes through the file as
    // well; "{}" stands for a file that sets nothing.
    const char* File;
    // Of the TLS settings, given the file's directory.
    std::function<bool(const THostTlsSettings&, const fs::path&)> Holds;
  } cases[] = {
      {"none by default", {}, "{}", [](const THostTlsSettings& aTls, const fs::path&) { return !aTls.Enabled(); }},
      {"on 443 unless told", {"/tls-certificate", "/c/chain.pem", "/tls-key:/c/key.pem"}, "{}",
       [](const THostTlsSettings& aTls, const fs::path&) {
         // No TLS port is given here, so GetPort falls back to 443.
         return aTls.Certificate == "/c/chain.pem" && aTls.Key == "/c/key.pem" && aTls.GetPort() == 443 && !aTls.Only;
       }},
      {"the switches' files from where the host starts",
       {"/TLS-CERTIFICATE", "chain.pem", "/tls-key", "../key.pem", "/tls-port", "8443"}, "{}",
       [](const THostTlsSettings& aTls, const fs::path&) {
         // Relative paths from switches start at the current directory and are normalised: from
         // /a/b, "../key.pem" becomes /a/key.pem.
         return aTls.Certificate == fs::current_path() / "chain.pem" &&
                aTls.Key == (fs::current_path() / "../key.pem").lexically_normal() && aTls.GetPort() == 8443;
       }},
      {"the file's files from its directory", {},
       R"({"tls":{"port":8443,"certificate":"/c/chain.pem","key":"private/key.pem","only":true}})",
       [](const THostTlsSettings& aTls, const fs::path& aDirectory) {
         // A relative path in the file starts at the file's own directory, wherever the host was
         // started, and an absolute one stays as it is.
         return aTls.GetPort() == 8443 && aTls.Certificate == "/c/chain.pem" &&
                aTls.Key == aDirectory / "private/key.pem" && aTls.Only;
       }},
      {"a switch wins over the file", {"/tls-port", "9443"},
       R"({"tls":{"port":8443,"certificate":"/c/chain.pem","key":"/c/key.pem"}})",
       [](const THostTlsSettings& aTls, const fs::path&) { return aTls.GetPort() == 9443 && aTls.Key == "/c/key.pem"; }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // Each case gets its own directory, so no file is left over from the case before.
    const TScratchDirectory directory;
    const fs::path file = directory.Path() / "appserver.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(file) << testCase.File;
    std::vector<std::string> parameters = testCase.Switches;
    // "/config" comes after the case's own switches, so the last case shows that "/tls-port" wins
    // although the file is named later.
    parameters.insert(parameters.end(), {"/config", file.string()});
    EXPECT_TRUE(testCase.Holds(ReadHostSettings(TCommandLine(parameters), {}).Tls, directory.Path()));
  }
  const struct {
    std::vector<std::string> Switches;
    const char* File;
    std::string Expected;
  } refusals[] = {
      {{"/tls-port", "0"}, "", "\"/tls-port\" takes an integer from 1 to 65535, not \"0\""},
      {{"/tls-key"}, "", "\"/tls-key\" takes the path of a file, not \"\""},
      {{}, R"({"tls":{"key":""}})", "\"tls.key\" must be the path of a file, not \"\""},
      {{}, R"({"tls":{"certificate":["a.pem"]}})", "\"tls.certificate\" must be the path of a file, not [\"a.pem\"]"},
      {{}, R"({"tls":{"only":1}})", "\"tls.only\" must be true or false, not 1"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.Expected);
    // A case without switches tests the file's text, any other tests the switches. The two need
    // different error types, because a bad file and a bad switch are refused differently.
    const std::string text = refusal.Switches.empty()
                                 ? Refusal<EAppServerError>([&] { ParseConfiguration(refusal.File, "x"); })
                                 : Refusal<EUsageError>([&] { FromSwitches(refusal.Switches); });
    EXPECT_TRUE(Contains(text, refusal.Expected)) << text;
  }
}
#else
// Neither the file nor a switch may ask this build for TLS; the file's
// refusal stops the start as a bad file, the switch's as a bad switch.
TEST(HostSettingsTest, TheWindowsBuildRefusesEveryTlsSetting) {
  const std::string file = Refusal<EAppServerError>(
      [] { ParseConfiguration(R"({"tls":{"certificate":"c.pem","key":"k.pem"}})", "C:\\appserver.json"); });
  EXPECT_TRUE(Contains(file, "\"tls\" is refused: HTTPS is not available in the Windows build")) << file;
  // "443" would fit the port but is an odd path for a certificate or key; all three switches get
  // the same refusal.
  for (const char* name : {"/tls-port", "/tls-certificate", "/tls-key"}) {
    const std::string given = Refusal<EUsageError>([&] { FromSwitches({name, "443"}); });
    EXPECT_TRUE(Contains(given, "is refused: HTTPS is not available in the Windows build")) << given;
  }
}
#endif

TEST(HostSettingsTest, ASwitchValueThatDoesNotFitIsRefusedNamingTheSwitch) {
  const struct {
    std::vector<std::string> Parameters;
    std::string Expected;
  } cases[] = {
      {{"/port", "0"}, "\"/port\" takes an integer from 1 to 65535, not \"0\""},
      {{"/port", "http"}, "\"/port\" takes an integer from 1 to 65535, not \"http\""},
      {{"/port"}, "\"/port\" takes an integer from 1 to 65535, not \"\""},
      {{"/threads:0"}, "\"/threads\" takes an integer from 1 to 1024, not \"0\""},
      {{"/threads", "-2"}, "\"/threads\" takes an integer from 1 to 1024, not \"-2\""},
      {{"/bind", "localhost"}, "\"/bind\" takes a list of IP addresses"},
      {{"/bind", "127.1"}, "\"/bind\" takes a list of IP addresses"},
      {{"/route", "a.b"}, "\"/route\" takes 1 to 64 letters, digits, \"-\" or \"_\", not \"a.b\""},
      {{"/route", "blue 1"}, "\"/route\" takes 1 to 64 letters, digits, \"-\" or \"_\", not \"blue 1\""},
      {{"/route"}, "\"/route\" takes 1 to 64 letters, digits, \"-\" or \"_\", not \"\""},
      {{"/route", std::string(65, 'a')}, "\"/route\" takes 1 to 64 letters"},
      {{"/config"}, "\"/config\" takes the path of a configuration file"},
      {{"/name", "a/b"}, "\"/name\" takes 1 to 64 letters, digits, \"-\" or \"_\", not \"a/b\""},
      {{"/name:.."}, "\"/name\" takes 1 to 64 letters, digits, \"-\" or \"_\", not \"..\""},
      {{"/name", "Blue\nExecStartPre=/bin/sh"}, "not \"Blue\\nExecStartPre=/bin/sh\""},
      {{"/name", std::string(65, 'n')}, "\"/name\" takes 1 to 64 letters"},
      {{"/name"}, "\"/name\" takes 1 to 64 letters, digits, \"-\" or \"_\", not \"\""},
      {{"/port", "99999.0"}, "\"/port\" takes an integer from 1 to 65535, not \"99999.0\""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Expected);
    EXPECT_TRUE(Contains(Refusal<EUsageError>([&] { FromSwitches(testCase.Parameters); }), testCase.Expected));
  }
}

TEST(HostSettingsTest, UnknownParametersAreFoundWhereverTheyStand) {
  using TForm = TCommandLine::TForm;
  // The form decides how a parameter is matched. A Flag must match as a whole, so "/consoles" is
  // unknown, while a Named switch may have its value attached, as in "/nameGreen". A Setting takes
  // its value after a colon or from the next parameter.
  const TCommandLine::TSwitch switches[] = {
      {"console", TForm::Flag}, {"name", TForm::Named}, {"port", TForm::Setting}, {"config", TForm::Setting}};
  const struct {
    std::vector<std::string> Parameters;
    // The first parameter that is neither a known switch nor the value of one, spelled as it was
    // given. In "/port:8080 8081" the colon has already supplied the value, so "8081" stands alone
    // and is unknown. The path after "/config" starts with a slash too, but it is a value and is
    // not reported.
    std::optional<std::string> Unknown;
  } cases[] = {
      {{"/console", "/bogus"}, "/bogus"},
      {{"/console", "--port", "8080"}, "--port"},
      {{"/consoles"}, "/consoles"},
      {{"stray"}, "stray"},
      {{"/port:8080", "8081"}, "8081"},
      {{"/CONSOLE", "/port", "8080", "-name", "Blue", "/nameGreen", "/name:Red"}, std::nullopt},
      {{"/config", "/etc/appserver/test.json", "/console"}, std::nullopt},
      {{"/name", "/console"}, std::nullopt},
  };
  for (const auto& testCase : cases) {
    // front() needs at least one parameter, so a case with an empty list must not be added here.
    SCOPED_TRACE(testCase.Parameters.front());
    EXPECT_EQ(TCommandLine(testCase.Parameters).FirstUnknownParameter(switches), testCase.Unknown);
  }
}

TEST(HostSettingsTest, ASwitchGivenTwiceIsFoundUnlessItMayRepeat) {
  using TForm = TCommandLine::TForm;
  // The third field marks a switch that may be repeated; "bind" has it, because each use adds an
  // address.
  const TCommandLine::TSwitch switches[] = {{"console", TForm::Flag},
                                            {"name", TForm::Named},
                                            {"port", TForm::Setting},
                                            {"config", TForm::Setting},
                                            {"bind", TForm::Setting, true}};
  const struct {
    std::vector<std::string> Parameters;
    // The switch is named without its value, as "/port" for "/port 1 /port:2". Different forms,
    // and different case, count as the same switch, and giving the same value twice is still a
    // repeat.
    std::optional<std::string> Repeated;
  } cases[] = {
      {{"/port", "1", "/port:2"}, "/port"},
      {{"/console", "-CONSOLE"}, "/console"},
      {{"/name", "Blue", "/nameGreen"}, "/name"},
      {{"/name:Blue", "/console", "/name", "Blue"}, "/name"},
      {{"/bind", "127.0.0.1", "/bind:::1", "/port", "80"}, std::nullopt},
      {{"/config", "/port", "/port", "80"}, std::nullopt},  // the first "/port" is the file's name
      {{"/name", "/console", "/port", "80"}, std::nullopt},
      {{"/console", "/bogus", "/bogus"}, std::nullopt},  // unknown: refused as such
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Parameters.front() + " ... " + testCase.Parameters.back());
    EXPECT_EQ(TCommandLine(testCase.Parameters).FirstRepeatedSwitch(switches), testCase.Repeated);
  }
}

TEST(HostSettingsTest, EveryKeyOfTheFileGoesWhereItSays) {
  // Rows with "{}" pin the defaults. The rows for drain and endpoints also check a neighbouring
  // field, so a key that changed the wrong one would be noticed. Zero is a valid value for
  // bodyBytes, lingerMs and maxPreparedCommands. The longest drain tested, 86400000 ms, is 24
  // hours. The bytes EF BB BF in the second row are the UTF-8 byte order mark, which is skipped
  // before the JSON.
  const struct {
    const char* Text;
    std::function<bool(const THostSettings&)> Holds;
  } cases[] = {
      {R"({})", [](const THostSettings& aSettings) { return aSettings.Port == 80 && aSettings.Endpoints.Health; }},
      {"\xEF\xBB\xBF{\"port\":8084}", [](const THostSettings& aSettings) { return aSettings.Port == 8084; }},
      {R"({"port":8080})", [](const THostSettings& aSettings) { return aSettings.Port == 8080; }},
      {R"({"bind":["0.0.0.0","::"]})",
       [](const THostSettings& aSettings) { return aSettings.Addresses == std::vector<std::string>{"0.0.0.0", "::"}; }},
      {R"({"threads":3})", [](const THostSettings& aSettings) { return aSettings.Limits.IoThreads == 3; }},
      {R"({"route":"host_2"})", [](const THostSettings& aSettings) { return aSettings.Sessions.Route == "host_2"; }},
      {R"({"limits":{"headerBytes":2048}})",
       [](const THostSettings& aSettings) { return aSettings.Limits.HeaderLimit == 2048; }},
      {R"({"limits":{"bodyBytes":0}})", [](const THostSettings& aSettings) { return aSettings.Limits.BodyLimit == 0; }},
      {R"({"limits":{"headerDeadlineMs":100}})",
       [](const THostSettings& aSettings) { return aSettings.Limits.HeaderDeadline == 100ms; }},
      {R"({"limits":{"bodyDeadlineMs":200}})",
       [](const THostSettings& aSettings) { return aSettings.Limits.BodyDeadline == 200ms; }},
      {R"({"limits":{"responseDeadlineMs":300}})",
       [](const THostSettings& aSettings) { return aSettings.Limits.ResponseDeadline == 300ms; }},
      {R"({"limits":{"keepAliveIdleMs":400}})",
       [](const THostSettings& aSettings) { return aSettings.Limits.KeepAliveIdle == 400ms; }},
      {R"({"limits":{"lingerMs":0}})", [](const THostSettings& aSettings) { return aSettings.Limits.Linger == 0ms; }},
      {R"({"limits":{"shutdownGraceMs":500}})",
       [](const THostSettings& aSettings) { return aSettings.Limits.ShutdownGrace == 500ms; }},
      {R"({"limits":{"pipelineRequests":4}})",
       [](const THostSettings& aSettings) { return aSettings.Limits.PipelineLimit == 4; }},
      {R"({"limits":{"pipelineBytes":65536}})",
       [](const THostSettings& aSettings) { return aSettings.Limits.PipelineByteLimit == 65536; }},
      {R"({"limits":{"maxWorkers":8}})", [](const THostSettings& aSettings) { return aSettings.Limits.MaxWorkers == 8; }},
      {R"({"limits":{"maxWorkersPerClient":2}})",
       [](const THostSettings& aSettings) { return aSettings.Limits.MaxWorkersPerClient == 2; }},
      {R"({"limits":{"helperIdleReleaseMs":1000}})",
       [](const THostSettings& aSettings) { return aSettings.Limits.HelperIdleRelease == 1000ms; }},
      {R"({"limits":{"trustedProxies":["10.0.0.2","2001:db8::1"]}})",
       [](const THostSettings& aSettings) {
         // The order of the list is kept, and IPv4 and IPv6 addresses may be mixed.
         return aSettings.Limits.TrustedProxies == std::vector<std::string>{"10.0.0.2", "2001:db8::1"};
       }},
      {R"({})", [](const THostSettings& aSettings) { return aSettings.Limits.Compression; }},
      {R"({"limits":{"compression":false}})",
       [](const THostSettings& aSettings) { return !aSettings.Limits.Compression; }},
      {R"({})", [](const THostSettings& aSettings) { return aSettings.Limits.Http2; }},
      {R"({"limits":{"http2":false}})", [](const THostSettings& aSettings) { return !aSettings.Limits.Http2; }},
      {R"({"sessions":{"idleTimeoutMs":1000}})",
       [](const THostSettings& aSettings) { return aSettings.Sessions.IdleTimeout == 1000ms; }},
      {R"({"sessions":{"maxSessions":16}})",
       [](const THostSettings& aSettings) { return aSettings.Sessions.MaxSessions == 16u; }},
      {R"({"sessions":{"maxSessionsPerClient":1}})",
       [](const THostSettings& aSettings) { return aSettings.Sessions.MaxSessionsPerClient == 1u; }},
      {R"({"sessions":{"maxPreparedCommands":0}})",
       [](const THostSettings& aSettings) { return aSettings.Sessions.MaxPreparedCommands == 0u; }},
      {R"({"sessions":{"maxPreparedCommandsPerClient":7}})",
       [](const THostSettings& aSettings) { return aSettings.Sessions.MaxPreparedCommandsPerClient == 7u; }},
      {R"({"drain":{"onStop":true}})",
       [](const THostSettings& aSettings) { return aSettings.Drain.OnStop && aSettings.Drain.Idle == 10000ms; }},
      {R"({"drain":{"idleMs":100}})",
       [](const THostSettings& aSettings) { return aSettings.Drain.Idle == 100ms && !aSettings.Drain.OnStop; }},
      {R"({"drain":{"longestMs":86400000}})",
       [](const THostSettings& aSettings) { return aSettings.Drain.Longest == 86400000ms; }},
      {R"({"endpoints":{"health":false}})",
       [](const THostSettings& aSettings) { return !aSettings.Endpoints.Health && aSettings.Endpoints.Description; }},
      {R"({"endpoints":{"description":false}})",
       [](const THostSettings& aSettings) { return aSettings.Endpoints.Health && !aSettings.Endpoints.Description; }},
      {R"({"endpoints":{"metrics":false}})",
       [](const THostSettings& aSettings) { return !aSettings.Endpoints.Metrics && aSettings.Endpoints.AccessLog; }},
      {R"({"endpoints":{"accessLog":false}})",
       [](const THostSettings& aSettings) { return aSettings.Endpoints.Metrics && !aSettings.Endpoints.AccessLog; }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Text);
    // The text is passed in directly, so no file with this name has to exist.
    EXPECT_TRUE(testCase.Holds(ParseConfiguration(testCase.Text, "appserver.json")));
  }
}

TEST(HostSettingsTest, EveryRefusalNamesTheFileAndTheKey) {
  const struct {
    const char* Text;
    std::string Expected;
  } cases[] = {
      {R"({"prot":80})", "unknown key \"prot\"; the file may hold port, bind, threads, route, limits, sessions, drain, "
       "endpoints, tls"},
      {R"({"limits":{"bodyByte":1}})", "unknown key \"limits.bodyByte\"; \"limits\" may hold limits.headerBytes"},
      {R"({"sessions":{"port":80}})", "unknown key \"sessions.port\""},
      {R"({"port":"80"})", "\"port\" must be an integer from 1 to 65535, not \"80\""},
      {R"({"port":65536})", "\"port\" must be an integer from 1 to 65535, not 65536"},
      {R"({"port":-1})", "\"port\" must be an integer from 1 to 65535, not -1"},
      {R"({"port":80.5})", "\"port\" must be an integer from 1 to 65535, not 80.5"},
      {R"({"port":99999.0})", "\"port\" must be an integer from 1 to 65535, not 99999.0"},
      {R"({"port":1e2})", "\"port\" must be an integer from 1 to 65535, not 1e2"},
      {R"({"bind":[1.50,"::1"]})", "\"bind\" must be a list of IP addresses, such as [\"127.0.0.1\", \"::1\"], not [1.50,\"::1\"]"},
      {R"({"endpoints":{"health":true},"sessions":-0.0})", "\"sessions\" must be a JSON object, not -0.0"},
      {R"({"port":80,"threads":2,"port":81})", "it gives the key \"port\" twice; give each key once"},
      {R"({"limits":{"lingerMs":1,"bodyBytes":2,"lingerMs":1}})", "it gives the key \"limits.lingerMs\" twice"},
      {R"({"limits":{"lingerMs":1},"limits":{"bodyBytes":2}})", "it gives the key \"limits\" twice"},
      {R"({"bind":[{"a":1,"a":2}]})", "it gives the key \"bind.a\" twice"},
      {R"({"port":80,"po\u0072t":81})", "it gives the key \"port\" twice"},
      {R"({"endpoints":{"x\"}{[2":1},"port":7.0})", "unknown key \"endpoints.x\"}{[2\""},
      {R"({"bind":["{\"1,[",7.0]})", R"(not ["{\"1,[",7.0])"},
      {"\xEF\xBB\xBF[]", "it holds [], not a JSON object"},
      {"\xEF\xBB\xBF{\n  \"port\": }", "it is no valid JSON at line 2, column 11"},
      {R"({"threads":0})", "\"threads\" must be an integer from 1 to 1024, not 0"},
      {R"({"bind":"127.0.0.1"})", "\"bind\" must be a list of IP addresses"},
      {R"({"route":"h\u00e9te"})", "\"route\" must be 1 to 64 letters, digits, \"-\" or \"_\", not \"h\u00e9te\""},
      {R"({"route":7})", "\"route\" must be 1 to 64 letters, digits, \"-\" or \"_\", not 7"},
      {R"({"route":""})", "\"route\" must be 1 to 64 letters, digits, \"-\" or \"_\", not \"\""},
      {R"({"limits":{"headerBytes":100}})", "\"limits.headerBytes\" must be an integer from 1024 to 1048576, not 100"},
      {R"({"limits":{"trustedProxies":["10.0.0.300"]}})", "\"limits.trustedProxies\" must be a list of IP addresses"},
      {R"({"sessions":{"maxSessions":1}})", "\"sessions.maxSessions\" must be an integer from 16 to 10000000"},
      {R"({"endpoints":{"health":"no"}})", "\"endpoints.health\" must be true or false, not \"no\""},
      {R"({"sessions":[]})", "\"sessions\" must be a JSON object, not []"},
      {R"([])", "it holds [], not a JSON object"},
      {"{\n  \"port\": 80,\n  \"bind\": [\n}", "it is no valid JSON at line 4, column 1"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Text);
    // The second argument is the name to put in the message; the text itself comes from the case.
    const std::string refusal = Refusal<EAppServerError>([&] { ParseConfiguration(testCase.Text, "/x/appserver.json"); });
    // The start of the message and the reason are checked separately, so a row needs to hold just
    // the part of the reason that matters to it.
    EXPECT_TRUE(Contains(refusal, "Refusing configuration file \"/x/appserver.json\": ")) << refusal;
    EXPECT_TRUE(Contains(refusal, testCase.Expected)) << refusal;
  }
}

std::string Documentation() {
  // If the file cannot be opened the stream yields nothing and the result is "", which makes the
  // tests that use it fail instead of passing without a check.
  std::ifstream documentation(fs::path(APPSERVER_SOURCE_DIR) / "docs" / "configuration.md");
  return std::string((std::istreambuf_iterator<char>(documentation)), std::istreambuf_iterator<char>());
}

// The keys a group may hold, as the refusal of an unknown one lists them.
std::vector<std::string> KeysListedFor(const std::string& aGroup) {
  // For "limits" the text is {"limits":{"unknown":1}}; for an empty group the unknown key stands
  // at the top level. Asking the parser in this way keeps the tests in step with the keys it
  // really accepts.
  const std::string text = aGroup.empty() ? R"({"unknown":1})" : R"({")" + aGroup + R"(":{"unknown":1}})";
  const std::string refusal = Refusal<EAppServerError>([&] { ParseConfiguration(text, "x"); });
  std::vector<std::string> keys;
  std::size_t start = refusal.find(" may hold ");
  // An empty list means that the refusal named no keys; the caller checks for this.
  if (start == std::string::npos) return keys;
  // " may hold " is 10 characters long, so the first key starts 10 further on. The list must be
  // the last part of the message, because everything after that point is split into keys.
  for (start += 10; start < refusal.size();) {
    // After the last key find returns npos, the largest size_t, so min picks the end of the text.
    // For "port, bind" the first key ends at 4, the next starts at 6 and ends at 10, and start
    // becomes 12, which ends the loop.
    const std::size_t end = std::min(refusal.find(", ", start), refusal.size());
    keys.push_back(refusal.substr(start, end - start));
    start = end + 2;
  }
  return keys;
}

TEST(HostSettingsTest, EveryKeyIsDocumented) {
  const std::string documentation = Documentation();
  // These are the keys of the top level that hold an object. A new group changes the list checked
  // below and so fails this test, a reminder to add the group here too.
  const std::vector<std::string> groups = {"limits", "sessions", "drain", "endpoints", "tls"};
  EXPECT_EQ(KeysListedFor(""), (std::vector<std::string>{"port", "bind", "threads", "route", "limits", "sessions",
                                                         "drain", "endpoints", "tls"}));
  for (const auto& group : groups) {
    const std::vector<std::string> keys = KeysListedFor(group);
    // Without this check a group whose refusal lists no keys would pass, as the loop below would
    // have nothing to do.
    EXPECT_FALSE(keys.empty()) << group;
    for (const auto& key : keys) {
      // "limits.bodyBytes" is documented as `bodyBytes` in the table of `limits`.
      EXPECT_TRUE(Contains(documentation, "| `" + key.substr(group.size() + 1) + "` |")) << key;
    }
  }
}

TEST(HostSettingsTest, TheDocumentedExampleIsAccepted) {
  const std::string text = Documentation();
  // The first block marked as json is taken as the example, so another one placed above it in the
  // document would be tested instead.
  const std::size_t start = text.find("```json\n");
  ASSERT_NE(start, std::string::npos);
  // The opening mark with its line break is 8 characters long, so the search for the closing mark
  // starts behind it and the text between the two is parsed.
  const std::size_t end = text.find("```", start + 8);
  const THostSettings settings = ParseConfiguration(text.substr(start + 8, end - start - 8), "configuration.md");
  // The two values are those of the documented example; changing them there means changing them
  // here.
  EXPECT_EQ(settings.Port, 8080);
  EXPECT_EQ(settings.Limits.TrustedProxies, std::vector<std::string>{"10.0.0.2"});
}

// Gives each test a scratch directory of its own, since GoogleTest builds a new fixture object for
// every test.
class HostSettingsFile : public ::testing::Test {
 protected:
  // Writing to a name that exists replaces its content, which lets a loop of cases reuse one name.
  // The returned path is the one to pass to "/config" or to the list of defaults.
  fs::path Write(const std::string& aName, const std::string& aText) const {
    const fs::path file = FDirectory.Path() / aName;
    std::ofstream(file) << aText;
    return file;
  }

  TScratchDirectory FDirectory;
};

TEST_F(HostSettingsFile, ASwitchWinsOverTheFileItNames) {
  // The file sets three values and the command line just the port, so the checks can tell which
  // source each value came from.
  const fs::path file = Write("settings.json", R"({"port":8081,"threads":3,"bind":["::1"]})");
  // A default file exists as well, but the one that the switch names is read in its place: the
  // threads and the address below can come from settings.json alone.
  const THostSettings settings =
      ReadHostSettings(TCommandLine({"/port", "8082", "/config", file.string()}), {Write("appserver.json", "{}")});
  EXPECT_EQ(settings.Port, 8082);
  EXPECT_EQ(settings.Limits.IoThreads, 3u);
  EXPECT_EQ(settings.Addresses, std::vector<std::string>{"::1"});
  // The path from the switch is stored in absolute, normalised form.
  EXPECT_EQ(settings.File, fs::absolute(file).lexically_normal());
  EXPECT_TRUE(settings.FileFromSwitch);
}

TEST_F(HostSettingsFile, WithoutTheSwitchTheFirstDefaultThatExistsIsRead) {
  const fs::path file = Write("appserver.json", R"({"port":8083})");
  // The first path in the list does not exist and is passed over without an error, so the second
  // is read.
  const THostSettings settings = ReadHostSettings(TCommandLine({"/console"}), {FDirectory.Path() / "none.json", file});
  EXPECT_EQ(settings.Port, 8083);
  EXPECT_EQ(settings.File, file);
  EXPECT_FALSE(settings.FileFromSwitch);
}

// The file the switch names and the one beside the executable are read
// alike: only a regular file, links followed; a FIFO would hold the start up.
TEST_F(HostSettingsFile, OnlyARegularFileIsReadWhereverItIsNamed) {
  struct TCase {
    const char* Name;
    // Puts something other than a regular file at the given path, or nothing at all in the first
    // case.
    std::function<void(const fs::path&)> Make;
    std::string Expected;  // after the path
  };
  std::vector<TCase> cases = {
      {"missing, named by the switch", [](const fs::path&) {}, "it does not exist"},
      {"a directory", [](const fs::path& aFile) { fs::create_directory(aFile); }, "it is a directory, not a file"},
  };
#if !defined(_WIN32)
  // ASSERT_EQ returns from the function it stands in, here the lambda, which is allowed because
  // the lambda returns void.
  cases.push_back({"a FIFO", [](const fs::path& aFile) { ASSERT_EQ(mkfifo(aFile.c_str(), 0644), 0); },
                   "it is a FIFO (a named pipe), not a file"});
  // The link's target is never created. The message names the target, so the reader can tell a
  // broken link from a missing file.
  cases.push_back({"a link to nothing", [](const fs::path& aFile) { fs::create_symlink("gone.json", aFile); },
                   "it is a symbolic link to \"gone.json\", which does not exist"});
#endif
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const fs::path file = FDirectory.Path() / "appserver.json";
    testCase.Make(file);
    // When the switch names the file, the message says so; the same fault in a default file is
    // reported below without that part.
    const std::string named = Refusal<EAppServerError>([&] { ReadHostSettings(TCommandLine({"/config", file.string()}), {}); });
    EXPECT_EQ(named, "Cannot read configuration file \"" + file.string() + "\" named by \"/config\": " + testCase.Expected);
    // symlink_status looks at the link itself, so the broken link counts as present and is tested
    // here. The missing file is left out, because a default that does not exist is skipped and not
    // refused.
    if (fs::symlink_status(file).type() != fs::file_type::not_found) {
      const std::string beside = Refusal<EAppServerError>([&] { ReadHostSettings(TCommandLine({"/console"}), {file}); });
      EXPECT_EQ(beside, "Cannot read configuration file \"" + file.string() + "\": " + testCase.Expected);
    }
    // This removes the link itself, the FIFO or the empty directory, and does nothing when the
    // path is missing, so the next case finds the name free.
    fs::remove(file);
  }
}

#if !defined(_WIN32)
// The TLS settings go together wherever they come from; a refusal names the
// file when the file gives one of them, else it is the switches'.
TEST_F(HostSettingsFile, TlsSettingsThatDoNotGoTogetherAreRefusedAsTheFilesOrTheSwitches) {
  const struct {
    const char* Name;
    std::string File;  // none when empty
    std::vector<std::string> Switches;
    // Says which refusal to expect. In the case with both ports at 8443 the TLS port comes from a
    // switch, but the file gives the certificate and key, so the refusal names the file.
    bool FromFile;
    std::string Expected;
  } cases[] = {
      {"a certificate without a key", R"({"tls":{"certificate":"/c.pem"}})", {}, true,
       "\"tls.certificate\" (/tls-certificate) is given without \"tls.key\" (/tls-key): TLS takes both"},
      {"a key without a certificate", "", {"/tls-key", "/k.pem"}, false,
       "\"tls.key\" (/tls-key) is given without \"tls.certificate\" (/tls-certificate)"},
      {"only, without a certificate", R"({"tls":{"only":true}})", {}, true,
       "\"tls.only\" is given without \"tls.certificate\" (/tls-certificate) and \"tls.key\" (/tls-key)"},
      {"a TLS port without a certificate", "", {"/tls-port", "8443"}, false,
       "\"tls.port\" (/tls-port) is given without"},
      {"the TLS port the plain one", R"({"port":8443,"tls":{"certificate":"/c.pem","key":"/k.pem"}})",
       {"/tls-port", "8443"}, true,
       "the TLS port 8443 is the plain HTTP port (\"port\", /port) too, on the same addresses"},
      {"443 both", "", {"/port", "443", "/tls-certificate", "/c.pem", "/tls-key", "/k.pem"}, false,
       "the TLS port 443 is the plain HTTP port"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    std::vector<std::string> parameters = testCase.Switches;
    // The file is written even when its text is empty, but it is then not named on the command
    // line and so is not read.
    const fs::path file = Write("tls.json", testCase.File);
    if (!testCase.File.empty()) parameters.insert(parameters.end(), {"/config", file.string()});
    // The read is kept as a lambda because the error type to catch depends on the case.
    const auto read = [&] { ReadHostSettings(TCommandLine(parameters), {}); };
    if (testCase.FromFile) {
      const std::string refusal = Refusal<EAppServerError>(read);
      EXPECT_TRUE(Contains(refusal, "Refusing configuration file \"" + file.string() + "\": " + testCase.Expected))
          << refusal;
    } else {
      const std::string refusal = Refusal<EUsageError>(read);
      EXPECT_TRUE(Contains(refusal, "Refusing the TLS switches: " + testCase.Expected)) << refusal;
    }
  }
  // TLS alone may take the plain port.
  const THostSettings alone =
      ReadHostSettings(TCommandLine({"/config", Write("alone.json", R"({"port":443,"tls":{"certificate":"/c.pem",)"
                                                                    R"("key":"/k.pem","only":true}})")
                                                    .string()}),
                       {});
  // Here the plain port is 443 and the TLS port defaults to 443 as well. The same pair is refused
  // in the last case of the table, and "only" makes the difference.
  EXPECT_TRUE(alone.Tls.Only);
}

// The copies that systemd hands the service stand in for the files named.
TEST_F(HostSettingsFile, TheServicesCredentialsStandInForTheTlsFiles) {
  // In the last two fields an absolute path is the file that the switch named, and a bare name is
  // a file in the credentials directory.
  const struct {
    const char* Name;
    std::vector<std::string> Credentials;
    fs::path Certificate;
    fs::path Key;
  } cases[] = {
      {"the key", {"tls-key"}, "/c/chain.pem", "tls-key"},
      {"both", {"tls-key", "tls-certificate"}, "tls-certificate", "tls-key"},
      {"none", {}, "/c/chain.pem", "/c/key.pem"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const TScratchDirectory credentials;
    // The content does not matter here, as reading the settings just picks the paths; what counts
    // is whether a file of that name exists.
    for (const auto& name : testCase.Credentials) std::ofstream(credentials.Path() / name) << "PEM";
    // The variable is set in the "none" case too, which shows that a directory without the
    // credentials leaves the named files in place.
    ASSERT_EQ(setenv("CREDENTIALS_DIRECTORY", credentials.Path().c_str(), 1), 0);
    const THostSettings settings =
        ReadHostSettings(TCommandLine({"/tls-certificate", "/c/chain.pem", "/tls-key", "/c/key.pem"}), {});
    // Read while the variable is still set but without TLS switches, to show that credentials
    // replace files that were named and do not turn TLS on.
    const THostSettings plain = ReadHostSettings(TCommandLine(std::vector<std::string>{}), {});
    // The environment belongs to the whole process, so the variable is removed before the checks
    // and later reads do not see it.
    unsetenv("CREDENTIALS_DIRECTORY");
    // "tls-key" becomes the path of that file in the credentials directory, while "/c/key.pem" is
    // returned unchanged.
    const auto expected = [&](const fs::path& aFile) {
      return aFile.is_absolute() ? aFile : credentials.Path() / aFile;
    };
    EXPECT_EQ(settings.Tls.Certificate, expected(testCase.Certificate));
    EXPECT_EQ(settings.Tls.Key, expected(testCase.Key));
    EXPECT_FALSE(plain.Tls.Enabled()) << "a credential alone switched TLS on";
  }
}
#endif

TEST_F(HostSettingsFile, AFileThatStartsWithAByteOrderMarkIsRead) {
  // The mark is stored on disk here, so the whole way through ReadHostSettings is covered and not
  // just the parsing of a text in memory.
  const fs::path file = Write("appserver.json", "\xEF\xBB\xBF{\"port\":8085}\n");
  EXPECT_EQ(ReadHostSettings(TCommandLine({"/console"}), {file}).Port, 8085);
}

TEST(HostSettingsProcessTest, SessionsAndEndpointsTakeTheirSettingsAtOnce) {
  TSessionManager& sessions = TSessionManager::Instance();
  // The session manager is shared by the whole process, so its limit is saved here and put back at
  // the end.
  const std::size_t maxSessions = sessions.GetMaxSessions();
  THostSettings settings = ParseConfiguration(R"({"sessions":{"maxSessions":64},"endpoints":{"health":false}})", "x");
  // The route is set directly on the struct after parsing; SetHostSettings takes the settings from
  // wherever they were filled in.
  settings.Sessions.Route = "blue";
  SetHostSettings(settings);
  // No bridge is started in this test, so the new values must already be in force when
  // SetHostSettings returns.
  EXPECT_EQ(sessions.GetMaxSessions(), 64u);
  EXPECT_EQ(sessions.GetRoute(), "blue");
  EXPECT_FALSE(GetHostEndpointOptions().Health);
  // The saved limit is put back by hand, and default settings then clear the route, as the last
  // check shows.
  sessions.SetMaxSessions(maxSessions);
  SetHostSettings({});
  EXPECT_EQ(sessions.GetRoute(), "");
}

// The addresses are the server's defaults: the teardown that clears the
// bindings keeps them, so a restart serves where the first start did.
TEST(HostSettingsProcessTest, ABridgeServesOnTheSettingsAddressesAgainAfterARestart) {
  THostSettings settings;
  settings.Addresses = {"127.0.0.1"};
  settings.Limits.IoThreads = 2;
  SetHostSettings(settings);
  // The settings are applied once, before the loop. The bridge is destroyed at the end of each
  // pass, so the second pass shows that a new one still finds them.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    TWebBridge_Beast bridge(AppServerWebModuleClass, 0);
    // With port 0 the system chooses on each start, so the port is read again and may differ
    // between the passes.
    const std::uint16_t port = bridge.GetBridge().GetListeningPort();
    EXPECT_EQ(bridge.GetBridge().GetDefaultAddresses(), settings.Addresses);
    EXPECT_EQ(bridge.GetBridge().GetLimits().IoThreads, 2u);
    EXPECT_TRUE(AddressAcceptsConnections("127.0.0.1", port));
    // The settings name just the IPv4 loopback address, so the IPv6 one must not accept
    // connections on the same port.
    EXPECT_FALSE(AddressAcceptsConnections("::1", port)) << "it listens beyond its address";
    // A complete call goes through to a server method, which shows that the restarted bridge works
    // and does not merely listen.
    EXPECT_EQ(HttpRequest(port, "GET", "/appserver/rest/TEcho/Echo/hello").Status, 200);
  }
  // Puts the defaults back, so that later tests in this process do not inherit the address or the
  // thread count.
  SetHostSettings({});
}

}  // namespace
