// The access log over real HTTP, with the example packages behind the host's
// web module and a trusted proxy in front: a REST call that starts a session,
// one in that session through the proxy, and an unknown path, each one line
// with its fields. No line holds a whole session id. Lines from many threads
// at once, each whole and none lost, in writes that a pipe keeps whole. And
// an output that takes nothing, which holds no request.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/HTTP.Bridge.Server.h"
#include "tests/web/Web.Test.Packages.h"
#include "web/AppServer.Access.Log.h"
#include "web/AppServer.WebDispatcher.h"

namespace {

class AccessLog : public ::testing::Test {
 protected:
  void SetUp() override {
    WebRequestHandler()->SetWebModuleClass(AppServerWebModuleClass);
    FServer.SetDefaultPort(0);
    FServer.GetLimits().IoThreads = 2;
    // Every test request comes from loopback: from the proxy.
    FServer.GetLimits().TrustedProxies = {"127.0.0.1"};
    FServer.SetActive(true);
  }
  void TearDown() override {
    FServer.SetActive(false);
    WebRequestHandler()->FreeWebModules();
    WebRequestHandler()->SetWebModuleClass(nullptr);
  }

  // The fields of the one line that aRequest's answer added.
  std::vector<std::string> LineOf(const std::string& aTarget,
                                  const std::vector<std::pair<std::string, std::string>>& aHeaders,
                                  THttpTestResponse& aResponse) {
    const std::size_t before = Lines().size();
    aResponse = HttpRequest(FServer.GetListeningPort(), "GET", aTarget, {}, aHeaders);
    // Gathered before the answer went out.
    FLog.Flush();
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(lines.size(), before + 1);
    std::istringstream line(lines.back());
    std::vector<std::string> fields;
    for (std::string field; line >> field;) fields.push_back(field);
    EXPECT_EQ(lines.back().back(), '\n');
    return fields;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(FLock);
    return FLines;
  }

  std::mutex FLock;
  std::vector<std::string> FLines;
  // Batches of lines, split into lines. The writer would write them too,
  // later: it is given an hour.
  TAccessLog FLog{[this](std::string_view aLines) {
                    std::lock_guard lock(FLock);
                    for (std::size_t end; (end = aLines.find('\n')) != std::string_view::npos;) {
                      FLines.emplace_back(aLines.substr(0, end + 1));
                      aLines.remove_prefix(end + 1);
                    }
                  },
                  TAccessLog::DefaultBufferBytes, std::chrono::hours(1)};
  THTTPBridgeServer FServer{*WebRequestHandler(), nullptr, &FLog};
};

TEST_F(AccessLog, ALineNamesEachRequest) {
  THttpTestResponse started;
  const auto first = LineOf("/appserver/rest/TEcho/Echo/hello?unlogged=1", {}, started);
  const std::string session = SessionIdOf(started);
  ASSERT_EQ(session.size(), 32u);
  THttpTestResponse throughProxy;
  const auto second = LineOf("/appserver/rest/TEcho/Add/2/3",
                             {{"X-AppServer-Session", session}, {"X-Forwarded-For", "203.0.113.9"}}, throughProxy);
  THttpTestResponse unknown;
  const auto third = LineOf("/no/such/path?q=1", {}, unknown);

  struct {
    const char* Name;
    std::vector<std::string> Fields;
    std::vector<std::string> Expected;  // all but the time and the duration
    const THttpTestResponse& Response;
  } cases[] = {
      {"a REST call that starts a session", first,
       {"127.0.0.1", "GET", "/appserver/rest/TEcho/Echo/hello", "200", "", session.substr(0, 8), "HTTP/1.1"}, started},
      {"a call in that session through the proxy", second,
       {"203.0.113.9", "GET", "/appserver/rest/TEcho/Add/2/3", "200", "", session.substr(0, 8), "HTTP/1.1"},
       throughProxy},
      {"an unknown path", third, {"127.0.0.1", "GET", "/no/such/path", "404", "", "-", "HTTP/1.1"}, unknown},
  };
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const std::regex duration(R"(\d+\.\d{6})");
  for (auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    ASSERT_EQ(testCase.Fields.size(), 9u);
    EXPECT_TRUE(std::regex_match(testCase.Fields[0], time)) << testCase.Fields[0];
    EXPECT_TRUE(std::regex_match(testCase.Fields[6], duration)) << testCase.Fields[6];
    testCase.Expected[4] = std::to_string(testCase.Response.Body.size());
    const std::vector<std::string> rest{testCase.Fields[1], testCase.Fields[2], testCase.Fields[3],
                                        testCase.Fields[4], testCase.Fields[5], testCase.Fields[7],
                                        testCase.Fields[8]};
    EXPECT_EQ(rest, testCase.Expected);
  }
  for (const std::string& line : Lines()) EXPECT_EQ(line.find(session), std::string::npos) << line;
}

TEST(AccessLogBatches, ManyThreadsLoseNoLineAndSplitNone) {
  constexpr int Threads = 8;
  constexpr int LinesPerThread = 2000;
  std::mutex lock;
  std::size_t lines = 0;
  std::size_t largestWrite = 0;
  bool whole = true;
  {
    TAccessLog log(
        [&](std::string_view aLines) {
          std::lock_guard guard(lock);
          largestWrite = std::max(largestWrite, aLines.size());
          whole = whole && aLines.back() == '\n';
          lines += static_cast<std::size_t>(std::count(aLines.begin(), aLines.end(), '\n'));
        },
        TAccessLog::DefaultBufferBytes, std::chrono::milliseconds(1));
    TWebResponse response;
    response.StatusCode = 200;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < Threads; ++thread) {
      threads.emplace_back([&] {
        for (int line = 0; line < LinesPerThread; ++line) {
          log.OnExchange(
              {"GET", "/appserver/rest/TEcho/Echo/hello", "192.0.2.7", response, 20, std::chrono::microseconds(150)});
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(lines, std::size_t{Threads * LinesPerThread});
  EXPECT_TRUE(whole);
  EXPECT_LE(largestWrite, 4096u);
}

// An output that takes nothing (a pipe nobody reads) holds no request: the
// lines wait up to the buffer, the rest are dropped and counted, and once
// the output takes lines again one line tells how many it missed.
TEST(AccessLogBlockedOutput, DropsLinesPastTheBufferAndSaysHowManyOnceTheOutputMoves) {
  constexpr std::size_t BufferBytes = 64 * 1024;
  constexpr int Requests = 5000;  // about 500 KB of lines
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::string written;
  TAccessLog log(
      [&](std::string_view aLines) {
        std::unique_lock guard(lock);
        opened.wait(guard, [&] { return open; });
        written += aLines;
      },
      BufferBytes, std::chrono::milliseconds(1));
  TWebResponse response;
  response.StatusCode = 200;
  auto requests = std::async(std::launch::async, [&] {
    for (int request = 0; request < Requests; ++request) {
      log.OnExchange({"GET", "/appserver/rest/TEcho/Echo/hello", "192.0.2.7", response, 20,
                      std::chrono::microseconds(150)});
    }
  });
  ASSERT_EQ(requests.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a request waited for the log";
  const std::uint64_t dropped = log.DroppedLines();
  EXPECT_GT(dropped, 0u);
  EXPECT_FALSE(log.Flush(std::chrono::milliseconds(10))) << "a flush ended although the output took nothing";
  {
    std::lock_guard guard(lock);
    open = true;
  }
  opened.notify_all();
  ASSERT_TRUE(log.Flush(std::chrono::seconds(20)));
  std::lock_guard guard(lock);
  const auto lines = static_cast<std::uint64_t>(std::count(written.begin(), written.end(), '\n'));
  const std::string notice = "appserver-host: " + std::to_string(dropped) + " access log lines were dropped";
  EXPECT_NE(written.find(notice), std::string::npos) << "no line tells of the dropped lines";
  EXPECT_EQ(lines, Requests - dropped + 1) << "every line kept is written, and the notice";
  EXPECT_LE((Requests - dropped) * 80, BufferBytes) << "more lines were held than the buffer takes";
}

}  // namespace
