#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/http/HTTP.Test.Connection.h"
#include "tests/platform/http/HTTP.Test.Fixture.h"

using namespace std::chrono_literals;

namespace {

using THTTPBridgeServerConcurrencyTest = THTTPServerTest;

// Two descriptors per connection in this process: the client's and the
// server's. Windows has no such limit per process (a socket is a handle), and
// Wine raises its own descriptor limit to the hard one when it starts.
void RaiseDescriptorLimit([[maybe_unused]] std::size_t aWanted) {
#ifndef _WIN32
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < aWanted) {
    limit.rlim_cur = std::min<rlim_t>(aWanted, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, aWanted) << "the hard descriptor limit is too low for this test";
#endif
}

std::future<THttpTestResponse> RequestInBackground(std::uint16_t aPort, const std::string& aTarget) {
  return std::async(std::launch::async, [aPort, aTarget] { return HttpRequest(aPort, "GET", aTarget); });
}

// The request from aClientAddress, a loopback address of its own.
std::future<THttpTestResponse> RequestInBackground(std::uint16_t aPort, const std::string& aTarget,
                                                   const std::string& aClientAddress) {
  return std::async(std::launch::async, [aPort, aTarget, aClientAddress] {
    THTTPTestConnection connection(aPort, aClientAddress);
    connection.Send(RawRequest("GET", aTarget));
    return connection.ReadResponse(30s);
  });
}

}  // namespace

TEST_F(THTTPBridgeServerConcurrencyTest, BlockedHandlersDoNotStallOtherConnections) {
  FServer.GetLimits().IoThreads = 2;
  const auto port = Start();
  Handler().CloseGate();
  // More blocked requests than lanes: every lane has a thread stuck.
  std::vector<std::future<THttpTestResponse>> blocked;
  for (int index = 0; index < 6; ++index) {
    blocked.push_back(RequestInBackground(port, "/block"));
  }
  ASSERT_TRUE(WaitFor([this] { return Handler().GetWaiting() == 6; }));

  for (int index = 0; index < 10; ++index) {
    SCOPED_TRACE(index);
    auto fast = RequestInBackground(port, "/status/200");
    ASSERT_EQ(fast.wait_for(5s), std::future_status::ready) << "a fast request waited behind blocked ones";
    EXPECT_EQ(fast.get().Status, 200);
  }
  EXPECT_EQ(Handler().GetWaiting(), 6u);

  Handler().OpenGate();
  for (auto& request : blocked) {
    EXPECT_EQ(request.get().Body, "released");
  }
}

TEST_F(THTTPBridgeServerConcurrencyTest, ThousandKeepAliveConnectionsAreServed) {
  RaiseDescriptorLimit(4096);
  const auto port = Start();
  constexpr int kConnections = 1000;
  std::vector<std::unique_ptr<THTTPTestConnection>> connections;
  for (int index = 0; index < kConnections; ++index) {
    connections.push_back(std::make_unique<THTTPTestConnection>(port));
  }
  // All connections stay open across both rounds: each is kept alive.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int index = 0; index < kConnections; ++index) {
      connections[index]->Send(RawRequest("POST", "/body", {}, std::to_string(index)));
    }
    for (int index = 0; index < kConnections; ++index) {
      const auto response = connections[index]->ReadResponse(30s);
      ASSERT_EQ(response.Body, std::to_string(index));
    }
  }
}

TEST_F(THTTPBridgeServerConcurrencyTest, ParallelClientsGetTheirOwnAnswers) {
  FServer.GetLimits().IoThreads = 3;
  const auto port = Start();
  std::vector<std::thread> clients;
  std::atomic<int> mismatches{0};
  for (int client = 0; client < 8; ++client) {
    clients.emplace_back([&, client] {
      THTTPTestConnection connection(port);
      for (int request = 0; request < 100; ++request) {
        const std::string body = std::to_string(client) + ":" + std::to_string(request);
        connection.Send(RawRequest("POST", "/body", {}, body));
        if (connection.ReadResponse().Body != body) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(THTTPBridgeServerConcurrencyTest, StoppingLetsRequestsInFlightFinish) {
  const auto port = Start();
  THTTPTestConnection idle(port);
  idle.Send(RawRequest("GET", "/status/200"));
  ASSERT_EQ(idle.ReadResponse().Status, 200);

  Handler().CloseGate();
  THTTPTestConnection inFlight(port);
  inFlight.Send(RawRequest("GET", "/block"));
  ASSERT_TRUE(WaitFor([this] { return Handler().GetWaiting() == 1; }));

  auto stopping = std::async(std::launch::async, [&] { FServer.SetActive(false); });
  EXPECT_TRUE(idle.WaitForClose(5s)) << "an idle connection stayed open while stopping";
  EXPECT_TRUE(WaitFor([&] { return !PortAcceptsConnections(port); }));
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);

  Handler().OpenGate();
  const auto response = inFlight.ReadResponse();
  EXPECT_EQ(response.Body, "released");
  EXPECT_EQ(response.Header("connection"), "close");
  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
}

TEST_F(THTTPBridgeServerConcurrencyTest, AStopAbandonsWhatOutlastsTheGrace) {
  FServer.GetLimits().ShutdownGrace = 300ms;
  const auto port = Start();
  Handler().CloseGate();
  THTTPTestConnection inFlight(port);
  inFlight.Send(RawRequest("GET", "/block"));
  ASSERT_TRUE(WaitFor([this] { return Handler().GetWaiting() == 1; }));
  // Half a request: not idle, so it keeps its connection through the grace.
  THTTPTestConnection partial(port);
  partial.Send(RawRequest("GET", "/status/200"));
  ASSERT_EQ(partial.ReadResponse().Status, 200);
  partial.Send("GET /echo HTTP/1.1\r\nHost: a\r\n");

  const auto stopBegan = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [&] { FServer.SetActive(false); });
  const bool stopped = stopping.wait_for(3s) == std::future_status::ready;
  // The gate stays closed: the handler is still inside the call.
  EXPECT_EQ(Handler().GetWaiting(), 1u);
  Handler().OpenGate();
  ASSERT_TRUE(stopped) << "the stop waited for a handler that outlasted the grace";
  EXPECT_GE(std::chrono::steady_clock::now() - stopBegan, 300ms);
  EXPECT_TRUE(partial.WaitForClose(5s)) << "a connection outlived the shutdown grace";
  // The abandoned call's connection ends without its answer, even once the handler returns.
  EXPECT_TRUE(inFlight.WaitForClose(5s));
  EXPECT_THROW(inFlight.ReadResponse(1s), std::runtime_error);
}

TEST_F(THTTPBridgeServerConcurrencyTest, AClientBeyondItsShareOfThreadsGets503AndOthersAreServed) {
  FServer.GetLimits().MaxWorkers = 8;  // a share of 2 for each client
  const auto port = Start();
  Handler().CloseGate();
  // One client blocks more calls than its share, each on a connection of its own.
  std::vector<std::future<THttpTestResponse>> flood;
  for (int index = 0; index < 5; ++index) {
    flood.push_back(RequestInBackground(port, "/block", "127.0.0.2"));
  }
  const auto answered = [&] {
    return std::count_if(flood.begin(), flood.end(),
                         [](const auto& aCall) { return aCall.wait_for(0s) == std::future_status::ready; });
  };
  ASSERT_TRUE(WaitFor([&] { return Handler().GetWaiting() == 2 && answered() == 3; }))
      << Handler().GetWaiting() << " calls run, " << answered() << " were answered";
  for (auto& call : flood) {
    if (call.wait_for(0s) != std::future_status::ready) continue;  // one of the two that hold the share
    const auto response = call.get();
    EXPECT_EQ(response.Status, 503);
    EXPECT_EQ(response.Header("retry-after"), "1");
    EXPECT_EQ(response.Header("content-type"), "application/json");
    EXPECT_NE(response.Body.find("share of the server's threads"), std::string::npos) << response.Body;
    EXPECT_NE(response.Header("connection"), "close") << "a refused client may retry on the same connection";
  }

  // Another client's calls, fast or blocking, are served within its own share.
  for (int index = 0; index < 10; ++index) {
    auto fast = RequestInBackground(port, "/status/200", "127.0.0.3");
    ASSERT_EQ(fast.wait_for(5s), std::future_status::ready) << "another client waited behind the flood";
    EXPECT_EQ(fast.get().Status, 200);
  }
  auto otherBlocked = RequestInBackground(port, "/block", "127.0.0.3");
  EXPECT_TRUE(WaitFor([this] { return Handler().GetWaiting() == 3; }));

  Handler().OpenGate();
  EXPECT_EQ(otherBlocked.get().Body, "released");
  for (auto& call : flood) {
    if (call.valid()) {
      EXPECT_EQ(call.get().Body, "released");
    }
  }
  // Once its calls have returned, the client gets its share again.
  EXPECT_EQ(RequestInBackground(port, "/block", "127.0.0.2").get().Body, "released");
}

// Behind a trusted proxy, IPv6 clients of one /64 are one client: their
// calls together hold one share; another /64 has a share of its own.
TEST_F(THTTPBridgeServerConcurrencyTest, TheAddressesOfOneIPv6Slash64ShareOneShareOfThreads) {
  FServer.GetLimits().MaxWorkers = 8;  // a share of 2 for each client
  FServer.GetLimits().TrustedProxies = {"127.0.0.1"};
  const auto port = Start();
  Handler().CloseGate();
  const auto blockFrom = [port](const std::string& aClient) {
    return std::async(std::launch::async, [port, aClient] {
      THTTPTestConnection connection(port);
      connection.Send(RawRequest("GET", "/block", "X-Forwarded-For: " + aClient + "\r\n"));
      return connection.ReadResponse(30s);
    });
  };
  auto first = blockFrom("2001:db8::1");
  auto second = blockFrom("2001:db8::2:2");
  ASSERT_TRUE(WaitFor([this] { return Handler().GetWaiting() == 2; }));
  const auto neighbour = blockFrom("2001:db8::ffff:3").get();
  EXPECT_EQ(neighbour.Status, 503);
  EXPECT_NE(neighbour.Body.find("share of the server's threads"), std::string::npos) << neighbour.Body;
  auto otherPrefix = blockFrom("2001:db8:0:1::1");
  EXPECT_TRUE(WaitFor([this] { return Handler().GetWaiting() == 3; }));
  Handler().OpenGate();
  for (auto* call : {&first, &second, &otherPrefix}) {
    EXPECT_EQ(call->get().Body, "released");
  }
}

TEST_F(THTTPBridgeServerConcurrencyTest, RequestsCompletedWhileStoppingGet503) {
  const auto port = Start();
  THTTPTestConnection connection(port);
  // A first answer shows the connection is accepted: stopping resets those still waiting in the backlog.
  connection.Send(RawRequest("GET", "/status/200"));
  ASSERT_EQ(connection.ReadResponse().Status, 200);
  connection.Send("GET /echo HTTP/1.1\r\nHost: a\r\n");
  auto stopping = std::async(std::launch::async, [&] { FServer.SetActive(false); });
  ASSERT_TRUE(WaitFor([&] { return !PortAcceptsConnections(port); }));
  connection.Send("\r\n");
  const auto refused = connection.ReadResponse();
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Header("content-type"), "application/json");
  EXPECT_EQ(refused.Header("connection"), "close");
  EXPECT_TRUE(connection.WaitForClose(5s));
  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
}
