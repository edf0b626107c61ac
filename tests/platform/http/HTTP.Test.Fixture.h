// A server on an ephemeral port with the test web request handler behind it.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "framework/Process.End.h"
#include "platform/http/HTTP.Bridge.Server.h"
#include "tests/platform/http/Test.Web.Request.Handler.h"
#include "tests/support/Http.Test.Client.h"

class THTTPServerTest : public ::testing::Test {
 protected:
  THTTPServerTest() {
    FServer.SetDefaultPort(0);
    FServer.GetLimits().IoThreads = 2;
  }
  // A call that a stop left running uses the handler until it returns.
  ~THTTPServerTest() override {
    FServer.SetActive(false);
    EXPECT_TRUE(WaitFor([] { return TThreadsLeftRunning::Count() == 0; })) << "a call left running never returned";
  }
  // A /block request still waiting would be abandoned by the stop.
  void TearDown() override { FHandler.OpenGate(); }

  TTestWebRequestHandler& Handler() { return FHandler; }

  std::uint16_t Start() {
    FServer.SetActive(true);
    return FServer.GetListeningPort();
  }

  TTestWebRequestHandler FHandler;
  THTTPBridgeServer FServer{FHandler};
};
