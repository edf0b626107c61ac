// The host executable serving as users meet it: run as a process, on port
// 80, with the packages beside it, signalled the way a console or systemd does.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "contracts/Service.Contract.h"
#include "tests/host/Host.Executable.h"
#include "tests/support/Child.Process.h"
#include "tests/platform/service/support/Fake.Systemd.h"
#include "tests/platform/service/support/Notify.Socket.h"
#include "tests/support/Http.Test.Client.h"

namespace {

// Starts the host executable as a child process and judges it from outside: by its HTTP answers,
// its output, its exit code and what /proc and prlimit tell of it. A typical test waits until the
// host serves, sends requests and signals, then ends it with SIGTERM and expects exit code 0;
// tests of a failing start run the host to its end and read its errors. Hosts share the machine's
// port 80, so tests running at the same time would disturb each other. Hosts also inherit this
// process's processor mask and descriptor limit, which two tests change and then restore.
TEST(HostProcessTest, ConsoleServesPausesContinuesAndStops) {
  TChildProcess host(Host, {"/console"});
  ASSERT_TRUE(WaitFor(EchoAnswers, std::chrono::seconds(20)))
      << host.StandardOutput() << host.StandardError();
  const auto echo = HttpRequest(HttpPort, "GET", "/appserver/rest/TEcho/Echo/hello");
  EXPECT_EQ(echo.Header("access-control-allow-origin"), "*");
  // A large answer goes gzip'd to a client that takes it, as without settings it does.
  const auto large = HttpRequest(HttpPort, "GET", "/appserver/rest/TEcho/Echo/" + std::string(2000, 'a'), "",
                                 {{"Accept-Encoding", "gzip"}});
  // The test client hands over the body as it came, still compressed. An uncompressed answer would
  // hold the 2000 letters and the JSON around them, so a body below 2000 bytes shows that the
  // compression took place and was not just announced.
  EXPECT_EQ(large.Header("content-encoding"), "gzip");
  // Vary tells a cache between host and client that the answer depends on Accept-Encoding, so that
  // it does not hand the gzip'd body to a client that cannot read it.
  EXPECT_EQ(large.Header("vary"), "Accept-Encoding");
  EXPECT_LT(large.Body.size(), 2000u);
  EXPECT_TRUE(host.WaitForOutput("Serving 2 packages with 2 server classes on port 80 (http://127.0.0.1/)"))
      << host.StandardOutput();

  // State kept in a session is gone after a pause.
  const auto added = HttpRequest(HttpPort, "GET", "/appserver/rest/TOrders/Add/apple");
  // The host issues the session id in a response header; sending it back in the request header of
  // the same name is what joins later calls to the same state.
  const std::string session = added.Header("x-appserver-session");
  ASSERT_FALSE(session.empty()) << added.Status << " " << added.Body;
  const auto counted = HttpRequest(HttpPort, "GET", "/appserver/rest/TOrders/Count", "", {{"X-AppServer-Session", session}});
  // Asserted rather than expected: the count of 0 after the pause proves a lost session only if
  // the count was 1 before it.
  ASSERT_EQ(counted.Body, R"({"result":[1]})");

  host.Signal(SIGTSTP);
  // This also shows that the host handles SIGTSTP itself. Under the signal's default action the
  // process would be suspended with its listening socket open, and the kernel would go on
  // accepting connections for it.
  EXPECT_TRUE(WaitFor([] { return !PortAcceptsConnections(HttpPort); })) << "a paused service closes its port";
  EXPECT_TRUE(host.WaitForOutput("Paused, not serving"));
  EXPECT_TRUE(host.IsRunning());

  host.Signal(SIGCONT);
  ASSERT_TRUE(WaitFor(EchoAnswers)) << host.StandardError();
  // The old session id is sent on purpose. The host must not take it up again: it answers with a
  // new id and an empty order list.
  const auto afterPause = HttpRequest(HttpPort, "GET", "/appserver/rest/TOrders/Count", "", {{"X-AppServer-Session", session}});
  EXPECT_NE(afterPause.Header("x-appserver-session"), session) << "the session of before the pause still serves";
  EXPECT_EQ(afterPause.Body, R"({"result":[0]})");

  host.Signal(SIGTERM);
  // WaitForExit yields an optional exit code, and an empty one is unequal to 0. The check
  // therefore fails for a host that does not exit in time as well as for one that exits with an
  // error.
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
  EXPECT_FALSE(PortAcceptsConnections(HttpPort));
  EXPECT_TRUE(Contains(host.StandardOutput(), "Stopped"));
}

TEST(HostProcessTest, InterruptFromTheConsoleStopsCleanly) {
  // The switch is written with a dash and in capitals here, which must mean the same as
  // "/console". SIGINT is what Ctrl+C sends in a terminal.
  TChildProcess host(Host, {"-CONSOLE"});
  ASSERT_TRUE(WaitFor(EchoAnswers)) << host.StandardError();
  host.Signal(SIGINT);
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
}

// The threads of aPid that sleep in clock_nanosleep, as TEcho.Sleep does
// (sanitizer threads sleep in plain nanosleep).
std::size_t SleepingThreads(pid_t aPid) {
  std::size_t sleeping = 0;
  // With an error code, opening the directory of a process that is gone does not throw but gives
  // an end iterator, so the loop has no rounds and the count is 0.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(aPid) + "/task", error)) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    // The file starts with the decimal number of the system call the thread is blocked in, or with
    // the word "running". That word does not parse as a number, so such a thread is not counted,
    // and neither is one whose file cannot be read. On x86-64 a sleeping call shows 230, the value
    // of SYS_clock_nanosleep there.
    if (syscall >> number && number == SYS_clock_nanosleep) ++sleeping;
  }
  return sleeping;
}

bool SomeThreadSleeps(pid_t aPid) { return SleepingThreads(aPid) > 0; }

TEST(HostProcessTest, StopDuringARequestLetsItFinishBeforeThePackagesGo) {
  TChildProcess host(Host, {"/console"});
  ASSERT_TRUE(WaitFor(EchoAnswers)) << host.StandardError();
  // The launch policy forces a thread of its own. A deferred call would not be sent before get(),
  // and the wait for a sleeping thread below would run out. The future also joins that thread when
  // an ASSERT leaves the test early.
  auto inFlight = std::async(std::launch::async, [] {
    return HttpRawExchange(HttpPort, "GET /appserver/rest/TEcho/Sleep/400 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  });
  // Stopping while package code runs on a request thread must neither cut the
  // call short nor unload the package under it.
  ASSERT_TRUE(WaitFor([&] { return SomeThreadSleeps(host.GetPid()); })) << "the call never started";
  // The signal has to arrive within the 400 milliseconds the call sleeps, which is why nothing
  // stands between it and the wait that saw the call begin.
  host.Signal(SIGTERM);
  // The answer is collected before the exit is awaited. Status 200 and a complete result show that
  // the stop waited for the call instead of closing its connection.
  const std::string response = inFlight.get();
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
  EXPECT_TRUE(Contains(response, "HTTP/1.1 200 OK")) << response;
  EXPECT_TRUE(Contains(response, R"({"result":[]})")) << response;
}

// A call that outlasts the grace: its connection ends without an answer.
std::future<std::string> CallSleepingThirtySeconds(const std::string& aSession) {
  // The session is captured by value, because the caller's string may be gone while the thread
  // still runs. The client's 40 seconds exceed the 30 the call sleeps, so an early end of the
  // exchange comes from the host and not from the client.
  return std::async(std::launch::async, [aSession] {
    return HttpRawExchange(HttpPort,
                           "GET /appserver/rest/TEcho/Sleep/30000 HTTP/1.1\r\nHost: x\r\nX-AppServer-Session: " +
                               aSession + "\r\nConnection: close\r\n\r\n",
                           std::chrono::seconds(40));
  });
}

TEST(HostProcessTest, PauseAndStopEndWithinTheGraceWhileACallRuns) {
  // These two bound the pause and the stop from both sides. Less than 9.5 seconds (10 minus the
  // 500 milliseconds allowed below) means that the running call was not given its grace; more than
  // 12 means that the host waited for the call, which sleeps 30.
  constexpr auto Grace = std::chrono::seconds(10);
  constexpr auto Margin = std::chrono::seconds(2);
  TChildProcess host(Host, {"/console"});
  ASSERT_TRUE(WaitFor(EchoAnswers)) << host.StandardError();
  const std::string session = HttpRequest(HttpPort, "GET", "/appserver/rest/TOrders/Add/apple").Header("x-appserver-session");
  ASSERT_FALSE(session.empty());

  auto pausedCall = CallSleepingThirtySeconds(session);
  // The count must be exactly 1, so that the later wait for 2 can tell the second call from the
  // first.
  ASSERT_TRUE(WaitFor([&] { return SleepingThreads(host.GetPid()) == 1; })) << "the call never started";
  // The clock is read before the signal goes out, so the time measured includes the whole of the
  // host's grace.
  auto began = std::chrono::steady_clock::now();
  host.Signal(SIGTSTP);
  ASSERT_TRUE(host.WaitForOutput("Paused, not serving", Grace + Margin)) << "the pause waited for the call";
  EXPECT_GE(std::chrono::steady_clock::now() - began, Grace - std::chrono::milliseconds(500));
  // An empty string means the connection closed without a single byte, not even an error status.
  EXPECT_EQ(pausedCall.get(), "") << "an abandoned call answered";

  host.Signal(SIGCONT);
  ASSERT_TRUE(WaitFor(EchoAnswers)) << host.StandardError();
  // The abandoned call was made in this session and is still asleep, yet the session must be gone,
  // just as after a pause with nothing running.
  const auto afterPause = HttpRequest(HttpPort, "GET", "/appserver/rest/TOrders/Count", "", {{"X-AppServer-Session", session}});
  EXPECT_NE(afterPause.Header("x-appserver-session"), session) << "the session of before the pause still serves";
  EXPECT_EQ(afterPause.Body, R"({"result":[0]})");

  // The call abandoned at the pause still sleeps; this one comes beside it.
  auto stoppedCall = CallSleepingThirtySeconds(afterPause.Header("x-appserver-session"));
  // Both calls have to sleep through the stop. The pause took at most 12 of the first call's 30
  // seconds and the stop may take 12 more; that makes 24 and leaves a few seconds for the requests
  // between them. A longer grace would need a longer sleep.
  ASSERT_TRUE(WaitFor([&] { return SleepingThreads(host.GetPid()) == 2; })) << "the second call never started";
  began = std::chrono::steady_clock::now();
  host.Signal(SIGTERM);
  // The exit code is 0 although two threads are still inside package code: a call that outlasts
  // the grace does not turn an orderly stop into a failure.
  EXPECT_EQ(host.WaitForExit(Grace + Margin), 0) << "the stop waited for the calls " << host.StandardError();
  EXPECT_GE(std::chrono::steady_clock::now() - began, Grace - std::chrono::milliseconds(500));
  EXPECT_TRUE(Contains(host.StandardOutput(), "Stopped"));
  EXPECT_EQ(stoppedCall.get(), "") << "an abandoned call answered";
}

TEST(HostProcessTest, StopWhilePausedEndsTheService) {
  TChildProcess host(Host, {"/console"});
  ASSERT_TRUE(WaitFor(EchoAnswers)) << host.StandardError();
  host.Signal(SIGTSTP);
  // Waiting for this line makes sure that SIGTERM meets a host that is already paused, not one
  // still on its way there.
  ASSERT_TRUE(host.WaitForOutput("Paused, not serving"));
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
}

TEST(HostProcessTest, TwoInstancesCompeteForPort80) {
  // The name follows its switch as a separate word here and after a colon for the second host, so
  // both spellings are covered. Different names make different instances but do not give them
  // different ports.
  TChildProcess blue(Host, {"/console", "/name", "Blue"});
  ASSERT_TRUE(WaitFor(EchoAnswers)) << blue.StandardError();
  // RunProgram returns once the program has ended, so this line also requires the second host to
  // give up by itself instead of waiting for the port.
  const TProgramRun green = RunProgram(Host, {"/console", "/name:Green"});
  EXPECT_EQ(green.ExitCode, HostExitCode::Failed);
  EXPECT_TRUE(Contains(green.Errors, "appserver-host: Cannot listen on port 80: Address already in use. "))
      << green.Errors;
  EXPECT_TRUE(EchoAnswers()) << "the first instance keeps serving";
  blue.Signal(SIGTERM);
  EXPECT_EQ(blue.WaitForExit(), 0);
}

TEST(HostProcessTest, PortTakenFailsTheStartWithItsReason) {
  boost::asio::io_context context;
  // The constructor opens, binds and listens at once, on all IPv4 addresses. The blocker has to
  // live until the end of the test, because its destructor frees the port.
  boost::asio::ip::tcp::acceptor blocker(context, {boost::asio::ip::tcp::v4(), HttpPort});
  TChildProcess host(Host, {"/console"});
  const auto exitCode = host.WaitForExit();
  // The optional is checked before it is read below; a host that keeps running leaves it empty.
  ASSERT_TRUE(exitCode.has_value()) << "a service that cannot listen must not keep running";
  // Failed stands for a cause that may pass, so that a restart makes sense. The tests of bad
  // packages and bad configuration files expect BadSetup instead, for which a retry would change
  // nothing.
  EXPECT_EQ(*exitCode, HostExitCode::Failed) << "systemd retries a port that may free up";
  // In a console the reason is the message, with the way out.
  EXPECT_EQ(host.StandardError(),
            "appserver-host: Cannot listen on port 80: Address already in use. Another program listens on it; stop "
            "that one, or choose another port with \"/port\" (for example /port 8080).\n");
  EXPECT_FALSE(Contains(host.StandardOutput(), "Serving"));
}

// The host as a user who is not root meets it on port 80, and the advice it
// gives followed as it is written. A capability on the file makes the loader
// ignore $ORIGIN: only a host whose run path names its framework library's
// directory outright may be told to take one. The build tree's host does
// (a copy of it without the library beside it finds the tree's); one that
// finds the library beside itself only, as the installed host does, is not
// told.
TEST(HostProcessTest, ThePort80AdviceFollowedAsAnotherUserServes) {
  namespace fs = std::filesystem;
  if (geteuid() != 0) GTEST_SKIP() << "granting a capability and becoming another user take root";
  const fs::path setpriv = "/usr/bin/setpriv";
  if (!fs::exists(setpriv) || !fs::exists("/usr/sbin/setcap")) {
    GTEST_SKIP() << "setpriv (util-linux) or setcap (libcap2-bin) is missing; scripts/setup.sh installs them";
  }
  // User and group 65534 are nobody and its group. Clearing the supplementary groups matters
  // because root's own would otherwise stay with the process and could open files that a real user
  // nobody cannot read.
  const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  const struct {
    const char* Name;
    std::vector<fs::path> Beside;  // copied beside the host
    // The first case brings the framework library along and must not be told to use setcap; the
    // second lacks it, has to find the one in the build tree, and must be told.
    bool Advised;                  // and it then finds its library in the tree
  } cases[] = {
      {"a host with its library beside it", {BinDirectory / "libappserver-framework.so", BinDirectory / "Echo.sm.catalog.so"},
       false},
      {"the build tree's host", {BinDirectory / "Echo.sm.catalog.so", BinDirectory / "Orders.sm.catalog.so"}, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // A checkout in a directory only its owner may enter (a home, a 0700
    // clone) keeps the tree's library from any other user.
    const fs::path library = BinDirectory / "libappserver-framework.so";
    // The probe runs "test -r" on the library as nobody. It exits with 0 only if that user can
    // pass through the directories above the file and read it.
    std::vector<std::string> probe = asNobody;
    probe.insert(probe.end(), {"/usr/bin/test", "-r", library.string()});
    // Only the advised case depends on the tree's library. The skip leaves the whole test, not
    // just this round, but the first case has run by then and its results count.
    if (testCase.Advised && RunProgram(setpriv, probe).ExitCode != 0) {
      GTEST_SKIP() << "the user nobody cannot reach " << library << " in this checkout, so the build tree's host "
                   << "cannot serve as another user here";
    }
    TScratchDirectory directory;
    // Nobody must be able to enter the directory and read the copies. It must not be writable by
    // group or others, since the host refuses to load a package from such a directory.
    fs::permissions(directory.Path(), fs::perms(0755));
    const fs::path host = directory.Path() / "appserver-host";
    // The capability is granted to this copy, so the host in the build tree stays as it was built
    // and the other tests are not affected.
    fs::copy_file(Host, host);
    for (const auto& file : testCase.Beside) fs::copy_file(file, directory.Path() / file.filename());
    std::vector<std::string> arguments = asNobody;
    arguments.insert(arguments.end(), {host.string(), "/console"});

    // Changing from root to nobody drops root's capabilities, and binding a port below 1024
    // normally takes CAP_NET_BIND_SERVICE. That is why the same host that serves as root is
    // refused here.
    const TProgramRun refused = RunProgram(setpriv, arguments);
    EXPECT_EQ(refused.ExitCode, HostExitCode::Failed);
    EXPECT_TRUE(Contains(refused.Errors, "Cannot listen on port 80: Permission denied")) << refused.Errors;
    // The command is looked up word for word, with the path of this very copy. "sudo " is 5
    // characters long, so grant.substr(5) below runs the rest, starting at "setcap".
    const std::string grant = "sudo setcap cap_net_bind_service=+ep " + host.string();
    const std::size_t advice = refused.Errors.find(grant);
    // Checked in both directions: advice that is absent where it would work fails the test, and so
    // does advice given where following it would keep the host from finding its library.
    EXPECT_EQ(advice != std::string::npos, testCase.Advised) << refused.Errors;
    if (advice == std::string::npos) continue;

    // This test is root already: what sudo gives.
    const TProgramRun granted = RunProgram("/bin/sh", {"-c", grant.substr(5)});
    ASSERT_EQ(granted.ExitCode, 0) << granted.Errors;
    // setpriv replaces itself with the host through exec, so the process id stays the same and the
    // SIGTERM below reaches the host directly.
    TChildProcess serving(setpriv, arguments);
    ASSERT_TRUE(serving.WaitForOutput("Serving 2 packages with 2 server classes on port 80"))
        << serving.StandardOutput() << serving.StandardError();
    EXPECT_TRUE(EchoAnswers());
    serving.Signal(SIGTERM);
    EXPECT_EQ(serving.WaitForExit(), 0) << serving.StandardError();
  }
}

// Each case puts one bad package, or one bad directory mode, beside the working Orders package. A
// single failure must end the whole start, so the host does not serve the rest without it.
TEST(HostProcessTest, APackageThatFailsEndsStartUpNamingItBeforeAnythingServes) {
  namespace fs = std::filesystem;
  const fs::path testPackages = APPSERVER_TEST_PACKAGE_DIR;
  struct {
    const char* Name;
    fs::path Package;  // none: a file named like a package that is no shared library
    // The cases about a package use 0700, which passes the check of the directory. The last case
    // pairs 0770 with a working package, so the mode is the one thing that can be refused.
    fs::perms DirectoryMode;
    // Parts that must all appear in the error output, in whatever order.
    std::vector<std::string> Expected;
  } const cases[] = {
      {"not a shared library", {}, fs::perms(0700), {"invalid ELF header"}},
      {"entry point raises a std::exception", testPackages / "ThrowsStandard.sm.catalog.so", fs::perms(0700),
       {"the package's settings are missing"}},
      {"entry point raises something else", testPackages / "ThrowsOther.sm.catalog.so", fs::perms(0700),
       {"its entry point raised an exception that is not a std::exception"}},
      {"a method name twice in one class", testPackages / "DuplicateMethod.sm.catalog.so", fs::perms(0700),
       {"server class \"TTwice\" registers the method \"Answer\" twice"}},
      {"a directory its group may write", BinDirectory / "Echo.sm.catalog.so", fs::perms(0770),
       {"is writable by its group", "chmod g-w,o-w"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    TScratchDirectory directory;
    CopyHostWith(directory.Path(), {BinDirectory / "Orders.sm.catalog.so"});
    const fs::path package =
        directory.Path() / (testCase.Package.empty() ? fs::path("Broken.sm.catalog.so") : testCase.Package.filename());
    if (testCase.Package.empty()) {
      // Without the ELF magic at its start the loader refuses the file. The length matters too: a
      // file shorter than an ELF header gets the message "file too short" instead. The temporary
      // stream closes at the end of this statement, so the text is on disk before the host starts.
      std::ofstream(package) << std::string(512, 'x');
    } else {
      fs::copy_file(testCase.Package, package);
    }
    fs::permissions(directory.Path(), testCase.DirectoryMode);
    const TProgramRun run = RunProgram(directory.Path() / "appserver-host", {"/console"});
    EXPECT_EQ(run.ExitCode, HostExitCode::BadSetup) << "systemd must not retry it";
    EXPECT_TRUE(Contains(run.Errors, "appserver-host: ")) << run.Errors;
    // The path must be followed by its closing quote and a colon, so the message names exactly
    // this package and puts the reason behind it.
    EXPECT_TRUE(Contains(run.Errors, package.string() + "\": ")) << run.Errors;
    for (const auto& part : testCase.Expected) EXPECT_TRUE(Contains(run.Errors, part)) << run.Errors;
    EXPECT_FALSE(Contains(run.Output, "Serving")) << run.Output;
    EXPECT_FALSE(PortAcceptsConnections(HttpPort));
  }
}

// A package whose static constructor ends the process as it loads leaves a
// line that names it and says how.
TEST(HostProcessTest, APackageThatEndsTheProcessWhileLoadingIsNamed) {
  namespace fs = std::filesystem;
  // The suffix is added to the text of the path, which names a sibling directory: "/b/packages"
  // becomes "/b/packages-ending". Joining with the path operator would name a subdirectory
  // instead.
  const fs::path ending = fs::path(APPSERVER_TEST_PACKAGE_DIR).string() + "-ending";
  struct {
    const char* Name;
    // 128 plus the signal number is the way shells report death by a signal: SIGABRT is 6, which
    // gives 134. The exit() case expects the code 7 itself.
    int ExitCode;
    const char* How;
  } const cases[] = {
      {"EndsThrows", 128 + SIGABRT, "it raised an exception that nothing caught: the static constructor failed"},
      {"EndsExits", 7, "it called exit()"},
      {"EndsAborts", 128 + SIGABRT, "it called abort()"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    TScratchDirectory directory;
    const fs::path package = directory.Path() / (std::string(testCase.Name) + ".sm.catalog.so");
    // The file is taken from the directory of ending packages under the same name it gets beside
    // the host, so one path serves for the copy and for the expected message.
    CopyHostWith(directory.Path(), {BinDirectory / "Orders.sm.catalog.so", ending / package.filename()});
    const TProgramRun run = RunProgram(directory.Path() / "appserver-host", {"/console"});
    // The code is that of the way the process ended, not BadSetup: the host adds its line to the
    // errors but does not replace the exit code.
    EXPECT_EQ(run.ExitCode, testCase.ExitCode) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "The package \"" + package.string() + "\" ended the process while it was loading: " +
                                         testCase.How))
        << run.Errors;
    EXPECT_FALSE(Contains(run.Output, "Serving")) << run.Output;
  }
}

// The threads of aPid, as /proc lists them.
std::size_t ThreadCount(pid_t aPid) {
  std::error_code error;
  const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(aPid) + "/task", error);
  // Each entry of the directory is one thread. If the process is gone, the iterator equals the end
  // iterator and the count is 0. Counting advances through the listing, so it can be done once per
  // iterator.
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// Pins this process, and so the hosts it starts, to aProcessors until destroyed.
class TPinnedProcessors {
 public:
  // The present mask is saved before it is changed, for the destructor to put back. Process id 0
  // means the calling thread, and a process started from that thread inherits its mask.
  explicit TPinnedProcessors(std::initializer_list<int> aProcessors) {
    sched_getaffinity(0, sizeof FBefore, &FBefore);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int processor : aProcessors) CPU_SET(processor, &pinned);
    FPinned = sched_setaffinity(0, sizeof pinned, &pinned) == 0;
  }
  // Restoring in the destructor also covers a test that leaves early through an ASSERT or a skip;
  // otherwise hosts started by later tests would run on the narrowed mask.
  ~TPinnedProcessors() { sched_setaffinity(0, sizeof FBefore, &FBefore); }
  // A copy would put the old mask back a second time when it is destroyed, possibly while the
  // original should still hold its pin.
  TPinnedProcessors(const TPinnedProcessors&) = delete;
  TPinnedProcessors& operator=(const TPinnedProcessors&) = delete;
  bool Pinned() const { return FPinned; }

 private:
  cpu_set_t FBefore;
  bool FPinned = false;
};

// The threads of a host started with aArguments once it serves, before any
// request: a call that blocks its lane would be lent a helper thread.
std::size_t ThreadsOfAHostServing(const std::vector<std::string>& aArguments) {
  TChildProcess host(Host, aArguments);
  EXPECT_TRUE(host.WaitForOutput("Serving")) << host.StandardError();
  // The count is taken after the host has said that it serves, when its network threads have been
  // started, and before the signal that ends them.
  const std::size_t threads = ThreadCount(host.GetPid());
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
  return threads;
}

TEST(HostSettingsProcessTest, SwitchesPickThePortTheAddressAndTheThreads) {
  TChildProcess host(Host, {"/console", "/port", "8080", "/bind", "127.0.0.1", "/threads", "2"});
  ASSERT_TRUE(host.WaitForOutput("Serving 2 packages with 2 server classes on port 8080 at 127.0.0.1 "
                                 "(http://127.0.0.1:8080/)"))
      << host.StandardOutput() << host.StandardError();
  // This asks once, without WaitFor, on purpose: the line "Serving" must not appear before the
  // port is open, since scripts may take it as the sign to connect.
  ASSERT_TRUE(EchoAnswersAt(8080)) << "it said it serves before it listened";
  EXPECT_FALSE(AddressAcceptsConnections("127.0.0.2", 8080)) << "it listens beyond 127.0.0.1";
  EXPECT_FALSE(AddressAcceptsConnections("::1", 8080)) << "it listens beyond 127.0.0.1";
  EXPECT_FALSE(PortAcceptsConnections(HttpPort));

  // A pause ends the bridge; the continue serves where the start did.
  host.Signal(SIGTSTP);
  ASSERT_TRUE(host.WaitForOutput("Paused, not serving"));
  EXPECT_FALSE(PortAcceptsConnections(8080));
  host.Signal(SIGCONT);
  // Polled, because sending the signal returns before the host listens again. The checks after it
  // make sure that the continue did not fall back to port 80 or to all addresses.
  ASSERT_TRUE(WaitFor([] { return EchoAnswersAt(8080); })) << host.StandardError();
  EXPECT_FALSE(AddressAcceptsConnections("127.0.0.2", 8080));
  EXPECT_FALSE(PortAcceptsConnections(HttpPort));
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
}

// Each network thread is one thread of the process beside a fixed few (the
// main one, the listener, the monitor), so counts differ by the lanes alone.
TEST(HostSettingsProcessTest, ThreadsFollowTheSwitchElseTheProcessorsTheHostMayUse) {
  // The baseline for the comparisons. With F fixed threads, one processor gives F + 1;
  // "/threads:2" gives F + 2, one more than the baseline; three processors give F + 3, two more. F
  // itself never has to be known.
  std::size_t oneProcessor = 0;
  {
    // The block ends this pin, and puts the old mask back, before the wider one is set.
    const TPinnedProcessors pinned({0});
    ASSERT_TRUE(pinned.Pinned());
    oneProcessor = ThreadsOfAHostServing({"/console"});
    EXPECT_EQ(ThreadsOfAHostServing({"/console", "/threads:2"}), oneProcessor + 1)
        << "/threads 2 runs two network threads whatever the processors";
  }
  const TPinnedProcessors pinned({0, 1, 2});
  if (!pinned.Pinned()) GTEST_SKIP() << "this machine has fewer than three processors";
  EXPECT_EQ(ThreadsOfAHostServing({"/console"}), oneProcessor + 2)
      << "without /threads: one network thread per processor of the affinity mask";
}

// A service starts with the usual soft limit of 1024 descriptors, which
// would cap it at about a thousand connections; the host lifts it to the
// hard limit.
TEST(HostProcessTest, TheHostMayOpenAsManyDescriptorsAsItsHardLimitAllows) {
  rlimit inherited{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &inherited), 0);
  // With a hard limit of 256 or less, a soft limit of 256 would not lie below it, and the test
  // could not tell a lifted limit from an inherited one.
  if (inherited.rlim_max <= 256) GTEST_SKIP() << "the hard limit of descriptors is too low to lower the soft one";
  rlimit lowered = inherited;
  lowered.rlim_cur = 256;
  // A child process takes over the limits of its parent, so lowering the soft limit here is how
  // the host comes to start with 256.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  TChildProcess host(Host, {"/console"});
  // The test's own limit is put back right after the start. The host keeps the copy it was started
  // with, so this does not raise the limit under test.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &inherited), 0);
  ASSERT_TRUE(host.WaitForOutput("Serving")) << host.StandardError();
  rlimit hosts{};
  // With a null pointer for the new limit, prlimit changes nothing and reads the limit of the
  // other process. It comes after "Serving", when the host has finished its start.
  ASSERT_EQ(prlimit(host.GetPid(), RLIMIT_NOFILE, nullptr, &hosts), 0);
  EXPECT_EQ(hosts.rlim_cur, inherited.rlim_max);
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
}

TEST(HostSettingsProcessTest, ARouteEndsEverySessionIdAndAnotherRouteStartsAFreshSession) {
  TChildProcess host(Host, {"/console", "/route", "blue-1"});
  ASSERT_TRUE(WaitFor(EchoAnswers)) << host.StandardError();
  const std::string session = HttpRequest(HttpPort, "GET", "/appserver/rest/TOrders/Add/apple").Header("x-appserver-session");
  // An id is 32 characters, then a dot and the route: ".blue-1" has 7, which makes 39. The
  // assertion also guards the line below, because substr(32) throws on a shorter string.
  ASSERT_EQ(session.size(), 32u + 7u) << session;
  EXPECT_EQ(session.substr(32), ".blue-1");
  const auto count = [](const std::string& aSession) {
    return HttpRequest(HttpPort, "GET", "/appserver/rest/TOrders/Count", "", {{"X-AppServer-Session", aSession}});
  };
  const auto kept = count(session);
  EXPECT_EQ(kept.Header("x-appserver-session"), session);
  EXPECT_EQ(kept.Body, R"({"result":[1]})") << "the items of a session of the host's own route are gone";
  // Both ids begin with the 32 characters of a session that is alive on this host. One carries
  // another route and one has none. Matching on the 32 characters alone would wrongly find the
  // items, so a count of 0 shows that the route is part of the identity.
  for (const std::string& other : {session.substr(0, 32) + ".blue-2", session.substr(0, 32)}) {
    SCOPED_TRACE(other);
    const auto fresh = count(other);
    EXPECT_EQ(fresh.Body, R"({"result":[0]})");
    EXPECT_NE(fresh.Header("x-appserver-session"), session);
    // The new id ends in this host's own route, not in the one the client sent.
    EXPECT_EQ(fresh.Header("x-appserver-session").substr(32), ".blue-1");
  }
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
}

// A drain keeps serving the sessions in use and sends new clients away
// until its sessions go quiet, or the longest drain ends; then the host
// stops by itself.
TEST(HostDrainProcessTest, ADrainServesItsSessionsRefusesNewOnesAndStopsWhenTheyAreDone) {
  // The first two cases end by silence: 1000 milliseconds after the session's last call. In the
  // third the idle time of 60000 is far beyond the longest drain of 4000, so the limit ends it and
  // the message differs. SIGTERM, otherwise a plain stop, drains first when onStop is set.
  const struct {
    const char* Name;
    std::string Drain;  // the configuration file's "drain"
    int Signal;
    std::string Ends;   // what the host says when the drain ends
  } cases[] = {
      {"SIGUSR2", R"({"idleMs":1000})", SIGUSR2, "Drained in "},
      {"a stop, with drain.onStop", R"({"idleMs":1000,"onStop":true})", SIGTERM, "Drained in "},
      {"the longest drain", R"({"idleMs":60000,"longestMs":4000})", SIGUSR2, "Drain cut short after "},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    TScratchDirectory directory;
    CopyHostWith(directory.Path(), {BinDirectory / "Echo.sm.catalog.so", BinDirectory / "Orders.sm.catalog.so"});
    // The settings are read from a file beside the executable, hence the copy in a directory of
    // its own. For the first case the file reads {"drain":{"idleMs":1000}}.
    std::ofstream(directory.Path() / "appserver.json") << R"({"drain":)" << testCase.Drain << "}";
    TChildProcess host(directory.Path() / "appserver-host", {"/console"});
    ASSERT_TRUE(WaitFor(EchoAnswers)) << host.StandardError();
    // The session must exist before the signal, because a draining host does not start new ones.
    const std::string session =
        HttpRequest(HttpPort, "POST", "/appserver/rest/TOrders/Add/apple").Header("x-appserver-session");
    ASSERT_FALSE(session.empty());
    const auto count = [&] {
      return HttpRequest(HttpPort, "GET", "/appserver/rest/TOrders/Count", "", {{"X-AppServer-Session", session}});
    };

    host.Signal(testCase.Signal);
    // The signal is handled some time after it was sent. A health answer of 503 is the sign that
    // the drain has begun, and it comes without ending the host.
    ASSERT_TRUE(WaitFor([] { return HttpRequest(HttpPort, "GET", "/appserver/health").Status == 503; }))
        << host.StandardOutput() << host.StandardError();
    const auto health = HttpRequest(HttpPort, "GET", "/appserver/health");
    EXPECT_TRUE(health.Body.starts_with(R"({"status":"draining","sessions":)")) << health.Body;
    EXPECT_NE(health.Body, R"({"status":"draining","sessions":0})") << "the session just used is in use";
    using THeaders = std::vector<std::pair<std::string, std::string>>;
    // No session, and one that the host does not hold.
    for (const std::string& id : {std::string(), std::string(32, '0')}) {
      SCOPED_TRACE("session header \"" + id + "\"");
      const auto refused = HttpRequest(HttpPort, "GET", "/appserver/rest/TOrders/Count", "",
                                       id.empty() ? THeaders{} : THeaders{{"X-AppServer-Session", id}});
      // A refused client is told to try again after a second on a new connection, which gives
      // whatever distributes the connections a chance to pick another host.
      EXPECT_EQ(refused.Status, 503) << refused.Body;
      EXPECT_EQ(refused.Header("retry-after"), "1");
      EXPECT_EQ(refused.Header("connection"), "close");
      // No id is handed out with a refusal, so the client does not come back with a session that
      // the host would have to keep.
      EXPECT_EQ(refused.Header("x-appserver-session"), "");
      EXPECT_TRUE(Contains(refused.Body, "draining")) << refused.Body;
    }
    // Calls of the session in use go on, and keep the host serving past the
    // idle time of the first two cases.
    const auto keptUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // The calls follow one another without a break for 1.5 seconds, longer than the idle time of
    // 1. Were that time measured from the signal and not from the last call, the host would stop
    // in the middle and the assertions would fail.
    while (std::chrono::steady_clock::now() < keptUntil) {
      const auto counted = count();
      ASSERT_EQ(counted.Body, R"({"result":[1]})") << counted.Status;
      ASSERT_EQ(counted.Header("x-appserver-session"), session);
    }
    // No further signal is sent: the host has to end by itself. Twenty seconds are enough for the
    // longest drain of 4 but not for the idle time of 60, so the third case cannot pass through
    // idleness.
    EXPECT_EQ(host.WaitForExit(std::chrono::seconds(20)), 0) << host.StandardOutput() << host.StandardError();
    EXPECT_TRUE(Contains(host.StandardOutput(), testCase.Ends)) << host.StandardOutput();
    EXPECT_FALSE(PortAcceptsConnections(HttpPort));
  }
}

TEST(HostSettingsProcessTest, AnUnknownSwitchIsRefusedWithExitCode2) {
  // A value is refused in the words it was typed in, as with "99999.0". Two dashes are not a
  // switch prefix, whereas "-PORT:8081" is the same switch as "/port": dash or slash, capitals and
  // the colon make no difference, so it counts as given twice.
  const struct {
    std::vector<std::string> Arguments;
    std::string Expected;
  } cases[] = {
      {{"/console", "/bogus"}, "unknown switch \"/bogus\"; \"appserver-host --help\" lists the switches"},
      {{"/console", "--port", "8080"}, "unknown switch \"--port\""},
      {{"/console", "8080"}, "unexpected parameter \"8080\""},
      {{"/console", "/port", "80000"}, "The switch \"/port\" takes an integer from 1 to 65535, not \"80000\""},
      {{"/console", "/route", "blue.1"},
       "The switch \"/route\" takes 1 to 64 letters, digits, \"-\" or \"_\", not \"blue.1\""},
      {{"/console", "/name", "a/b"}, "The switch \"/name\" takes 1 to 64 letters, digits, \"-\" or \"_\", not \"a/b\""},
      {{"/console", "/port", "99999.0"}, "The switch \"/port\" takes an integer from 1 to 65535, not \"99999.0\""},
      {{"/console", "/port", "8080", "-PORT:8081"}, "the switch \"/port\" is given more than once"},
      {{"/console", "/name", "Blue", "/name:Green"}, "the switch \"/name\" is given more than once"},
      {{"/console", "/console"}, "the switch \"/console\" is given more than once"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Expected);
    const TProgramRun run = RunProgram(Host, testCase.Arguments);
    EXPECT_EQ(run.ExitCode, HostExitCode::BadSwitch);
    EXPECT_TRUE(Contains(run.Errors, "appserver-host: " + testCase.Expected)) << run.Errors;
    // The refusal must come before anything serves, even though "/console" stands first and is
    // valid by itself.
    EXPECT_FALSE(Contains(run.Output, "Serving")) << run.Output;
  }
}

TEST(HostSettingsProcessTest, TheFileBesideTheHostServesAndASwitchWinsOverIt) {
  TScratchDirectory directory;
  CopyHostWith(directory.Path(), {BinDirectory / "Echo.sm.catalog.so"});
  // As an editor on Windows saves it, with a byte-order mark.
  std::ofstream(directory.Path() / "appserver.json")
      << "\xEF\xBB\xBF"
      << R"({"port":8081,"bind":["127.0.0.1"],"limits":{"compression":false},)"
      << R"("endpoints":{"metrics":false,"accessLog":false}})";
  // The first run takes port 8081 from the file, the second 8082 from the switch. The switch
  // replaces the port alone: address, compression, metrics and access log must follow the file in
  // both runs.
  for (const auto& [arguments, port] : {std::pair<std::vector<std::string>, std::uint16_t>{{"/console"}, 8081},
                                        {{"/console", "-port", "8082"}, 8082}}) {
    SCOPED_TRACE(port);
    TChildProcess host(directory.Path() / "appserver-host", arguments);
    ASSERT_TRUE(WaitFor([&] { return EchoAnswersAt(port); })) << host.StandardError();
    EXPECT_FALSE(AddressAcceptsConnections("::1", port)) << "the file's address is not kept";
    // The other run's port must be closed: a switch replaces the file's port and does not add a
    // second one.
    EXPECT_FALSE(PortAcceptsConnections(port == 8081 ? 8082 : 8081));
    EXPECT_NE(HttpRequest(port, "GET", "/appserver/metrics").Status, 200) << "the file switched the metrics off";
    const auto large = HttpRequest(port, "GET", "/appserver/rest/TEcho/Echo/" + std::string(2000, 'a'), {},
                                   {{"Accept-Encoding", "gzip"}});
    // An error answer would carry no content-encoding either, so the status is needed for the
    // check below to mean something.
    EXPECT_EQ(large.Status, 200);
    EXPECT_EQ(large.Header("content-encoding"), "") << "the file switched compression off";
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
    // Read after the exit, when the host can write nothing more, so a late line of the log would
    // be seen too.
    EXPECT_FALSE(Contains(host.StandardOutput(), "/appserver/rest/TEcho/Echo/hello")) << "the access log is off";
  }
}

TEST(HostSettingsProcessTest, ABadFileStopsTheStartNamingTheFileAndTheKey) {
  namespace fs = std::filesystem;
  // Makes a function that writes aText to a file and gives it a mode. The mode is set after the
  // writing because the process's umask narrows the mode of a new file: with umask 022, a file
  // meant to be 0666 would be created as 0644 and the case about other writers would test nothing.
  const auto text = [](const char* aText, fs::perms aMode) {
    return [aText, aMode](const fs::path& aFile) {
      std::ofstream(aFile) << aText;
      fs::permissions(aFile, aMode);
    };
  };
  // A key is named by its full path, as in "limits.bodyLimit", and a port in quotes is refused
  // rather than converted. The link to nothing matters because a check that follows links sees no
  // file there, and the host, which starts without a configuration file, would run on its
  // defaults. "gone.json" is relative, so it is sought in the link's own directory.
  const struct {
    const char* Name;
    // Creates the case's object at the path it is given. That may be a file, a directory, a FIFO
    // or a link, which is why it is a function and not a text.
    std::function<void(const fs::path&)> Make;
    std::string Expected;
  } cases[] = {
      {"unknown key", text(R"({"limits":{"bodyLimit":1}})", fs::perms(0644)), "unknown key \"limits.bodyLimit\""},
      {"wrong type", text(R"({"port":"8080"})", fs::perms(0644)), "\"port\" must be an integer from 1 to 65535"},
      {"a number as written", text(R"({"port":99999.0})", fs::perms(0644)), "from 1 to 65535, not 99999.0"},
      {"a key twice", text(R"({"port":8080,"port":8081})", fs::perms(0644)), "it gives the key \"port\" twice"},
      {"writable by others", text("{}", fs::perms(0666)), "is writable by its group and by any user"},
      {"a directory", [](const fs::path& aFile) { fs::create_directory(aFile); }, "it is a directory, not a file"},
      // Read, it would hold the start up until someone writes to it.
      {"a FIFO", [](const fs::path& aFile) { ASSERT_EQ(mkfifo(aFile.c_str(), 0644), 0); }, "it is a FIFO"},
      {"a link to nothing", [](const fs::path& aFile) { fs::create_symlink("gone.json", aFile); },
       "it is a symbolic link to \"gone.json\", which does not exist"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    TScratchDirectory directory;
    CopyHostWith(directory.Path(), {BinDirectory / "Echo.sm.catalog.so"});
    const fs::path file = directory.Path() / "appserver.json";
    // Made after the host was copied and before it runs, at the path where the host looks for its
    // settings.
    testCase.Make(file);
    const TProgramRun run = RunProgram(directory.Path() / "appserver-host", {"/console"});
    EXPECT_EQ(run.ExitCode, HostExitCode::BadSetup) << "systemd must not retry it";
    EXPECT_TRUE(Contains(run.Errors, "configuration file \"" + file.string() + "\"")) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, testCase.Expected)) << run.Errors;
    EXPECT_FALSE(Contains(run.Output, "Serving")) << run.Output;
  }
}

TEST(HostProcessTest, APackageWithoutServerClassesStartsWithOneWarning) {
  TScratchDirectory directory;
  const std::filesystem::path empty = std::filesystem::path(APPSERVER_TEST_PACKAGE_DIR) / "NoServerClass.sm.catalog.so";
  CopyHostWith(directory.Path(), {BinDirectory / "Echo.sm.catalog.so", empty});
  TChildProcess host(directory.Path() / "appserver-host", {"/console"});
  ASSERT_TRUE(WaitFor(EchoAnswers)) << host.StandardError();
  // The package counts among the packages although it brings no class, so the numbers differ: 2
  // packages, 1 server class.
  EXPECT_TRUE(host.WaitForOutput("Serving 2 packages with 1 server class on port 80")) << host.StandardOutput();
  // The whole error output is compared, not searched, so a second warning or a repeated one fails
  // the test.
  EXPECT_EQ(host.StandardError(), "appserver-host: warning: package \"" +
                                      (directory.Path() / empty.filename()).string() +
                                      "\" registers no server class, so it serves nothing\n");
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
}

TEST(HostProcessTest, OnePackageIsCountedInTheSingular) {
  TScratchDirectory directory;
  CopyHostWith(directory.Path(), {BinDirectory / "Echo.sm.catalog.so"});
  TChildProcess host(directory.Path() / "appserver-host", {"/console"});
  EXPECT_TRUE(host.WaitForOutput("Serving 1 package with 1 server class on port 80")) << host.StandardOutput();
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
}

TEST(HostProcessTest, WithoutPackagesItStillServesNothingButTheProtocol) {
  TScratchDirectory directory;
  CopyHostWith(directory.Path(), {});
  // The Echo package placed in this subdirectory is a working one. If the host searched below its
  // own directory, it would load it and report 1 package.
  std::filesystem::create_directory(directory.Path() / "packages");
  std::filesystem::copy_file(BinDirectory / "Echo.sm.catalog.so", directory.Path() / "packages" / "Echo.sm.catalog.so");
  TChildProcess host(directory.Path() / "appserver-host", {"/console"});
  ASSERT_TRUE(host.WaitForOutput("Serving 0 packages with 0 server classes")) << host.StandardError();
  // The port has to accept connections first. Otherwise the next check would pass simply because
  // nothing listens yet.
  ASSERT_TRUE(WaitFor([] { return PortAcceptsConnections(HttpPort); }));
  EXPECT_FALSE(EchoAnswers()) << "a package in a subdirectory is not loaded";
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
}

// The bus, the unit and the notify socket are set up before the host, since their addresses go
// into its environment. The host is declared last and so destroyed first, while the others still
// exist.
TEST(HostProcessTest, StartedBySystemdItServesAndReportsReady) {
  TPrivateBus bus;
  TFakeSystemd systemd(bus.GetAddress());
  // The state "activating" is what a unit has while systemd starts it. With it the host serves as
  // a service without being given "/console".
  systemd.SetUnit("VarnAppServer_Blue.service", "activating");
  TNotifySocket notify;
  TChildProcess host(Host, {"/name", "Blue"},
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.GetAddress(), "NOTIFY_SOCKET=" + notify.GetPath(), "DISPLAY",
                      "WAYLAND_DISPLAY"});
  // Readiness and status text come in one message, and the message is compared whole. It must not
  // be sent before the port is open, so the request below is made once, without waiting.
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Serving 2 packages with 2 server classes on port 80 (http://127.0.0.1/)")
      << host.StandardError();
  EXPECT_TRUE(EchoAnswers());
  EXPECT_TRUE(host.WaitForOutput("Varn Application Server (Blue): Serving")) << host.StandardOutput();
  host.Signal(SIGTERM);
  // The host announces the stop before it ends, so systemd can tell an intended stop from a crash.
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
  // The first thing the host asks systemd is the state of its own unit, whose name carries the
  // value of "/name".
  EXPECT_EQ(systemd.GetCalls().front(), "GetUnit VarnAppServer_Blue.service");
}

// A paused service (systemd has no such state: its status text says so) and
// one that systemd only waits to restart leave the port to whoever starts
// the host: it runs the window, not a second service program.
TEST(HostProcessTest, WithoutAServiceRunningAndWithoutADisplayItSuggestsTheConsole) {
  // The sub state separates "auto-restart" from a start in progress, which is also "activating"
  // and in which the host would serve. The pause can be told by its status text alone, as a paused
  // unit is still "active" and "running" to systemd.
  const struct {
    const char* Name;
    const char* ActiveState;
    const char* SubState;
    const char* StatusText;
  } cases[] = {
      {"stopped", "inactive", "dead", ""},
      {"paused", "active", "running", "Paused, not serving"},
      {"waiting to restart", "activating", "auto-restart", "Service \"AppServerService\" failed to start"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    TPrivateBus bus;
    TFakeSystemd systemd(bus.GetAddress());
    systemd.SetUnit("AppServerService.service", testCase.ActiveState, testCase.SubState, testCase.StatusText);
    // Started without switches, the host must end by itself, as RunProgram waits for that. Its
    // errors have to give both the cause, no display, and the way out, "/console".
    const TProgramRun run = RunProgram(Host, {}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.GetAddress(), "DISPLAY",
                                                  "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    EXPECT_NE(run.ExitCode, 0);
    EXPECT_TRUE(Contains(run.Errors, "no display")) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "/console")) << run.Errors;
    EXPECT_FALSE(Contains(run.Output, "Serving")) << run.Output;
    EXPECT_EQ(systemd.GetCalls().front(), "GetUnit AppServerService.service");
  }
}

// A server installed without the window package: the host links no toolkit
// of its own, so it serves from the console without Qt in the process, and
// the window program names the package to install and the console.
TEST(HostProcessTest, WithoutTheWindowLibraryTheWindowNamesItsPackageAndTheConsoleServes) {
  TScratchDirectory directory;
  CopyHostWith(directory.Path(), {BinDirectory / "Echo.sm.catalog.so"});
  // The switch "/a" asks for the window. CopyHostWith puts the one named package beside the host
  // and no window library, so the request has to fail.
  const TProgramRun run = RunProgram(directory.Path() / "appserver-host", {"/a"});
  EXPECT_EQ(run.ExitCode, HostExitCode::Failed);
  EXPECT_TRUE(Contains(run.Errors, (directory.Path() / "libappserver-window.so").string() + " is not installed"))
      << run.Errors;
  EXPECT_TRUE(Contains(run.Errors, "sudo apt-get install appserver-host-window")) << run.Errors;
  EXPECT_TRUE(Contains(run.Errors, "\"appserver-host /console\"")) << run.Errors;

  TChildProcess host(directory.Path() / "appserver-host", {"/console"});
  ASSERT_TRUE(WaitFor(EchoAnswers)) << host.StandardError();
  // The maps file lists the libraries the process has loaded, and it must be read while the host
  // runs.
  std::ifstream maps("/proc/" + std::to_string(host.GetPid()) + "/maps");
  // The extra parentheses around the first iterator keep the line from being parsed as the
  // declaration of a function.
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(Contains(mapped, "libQt6")) << "the console host maps a Qt library";
  // An empty text would pass the check above, so a library that must be there proves that the maps
  // have content.
  EXPECT_TRUE(Contains(mapped, "libappserver-framework.so")) << "the maps were not read";
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
}

// Each signal a terminal or an administrator may send, and what it does to
// a host serving in a console: a stop is orderly (exit 0, "Stopped"), an
// ignored one leaves it serving. SIGUSR2 drains (HostDrainProcessTest).
TEST(HostProcessTest, SignalsStopOrAreIgnoredAsTheTableSays) {
  // The default action of all three signals ends the process, but with neither exit code 0 nor
  // "Stopped". A passing case therefore shows that the host deals with the signal itself.
  const struct {
    const char* Name;
    int Signal;
    bool Stops;
  } cases[] = {
      {"SIGHUP, the terminal closed", SIGHUP, true},
      {"SIGQUIT, Ctrl+\\", SIGQUIT, true},
      {"SIGUSR1", SIGUSR1, false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    TChildProcess host(Host, {"/console"});
    ASSERT_TRUE(WaitFor(EchoAnswers)) << host.StandardError();
    host.Signal(testCase.Signal);
    if (testCase.Stops) {
      EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
      EXPECT_TRUE(Contains(host.StandardOutput(), "Stopped")) << host.StandardOutput();
      continue;
    }
    // A later stop comes after the ignored signal was read.
    host.Signal(SIGTSTP);
    // The pause proves more than a running process would: the host still reads its signals and
    // acts on them after the one it ignored.
    ASSERT_TRUE(host.WaitForOutput("Paused, not serving")) << host.StandardError();
    EXPECT_TRUE(host.IsRunning());
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitForExit(), 0) << host.StandardError();
  }
}

}  // namespace
